#include "fleet/fleet_grpc_server.h"

#include <utility>

namespace corvane::fleet {

FleetGrpcServer::FleetGrpcServer(CallContext appCtx,
                                 std::shared_ptr<corvane::store::v1::Store::StubInterface> storeClient,
                                 std::shared_ptr<corvane::lambda::v1::Lambda::StubInterface> lambdaClient,
                                 const logging::Logger& logger, storeclient::KeptFileStats* fileStats)
    : appCtx_(appCtx),
      log_(logger.component("FleetGrpcServer")),
      store_(std::make_shared<const storeclient::StoreGateway>(storeClient, logger.component("util"), fileStats)),
      deviceState_(store_, log_),
      devicePreviews_(std::move(storeClient), std::move(lambdaClient), log_, logger.component("util")) {}

grpc::Status FleetGrpcServer::GetDeviceState(grpc::ServerContext* context,
                                             const fleetpb::GetDeviceStateRequest* request,
                                             fleetpb::GetDeviceStateResponse* response) {
  auto result = getDeviceState(CallContext::fromServer(*context), *request);
  if (!result.ok()) return result.error().toGrpcStatus();
  *response = std::move(result).value();
  return grpc::Status::OK;
}

grpc::Status FleetGrpcServer::PreviewDevice(grpc::ServerContext* context, const fleetpb::PreviewDeviceRequest* request,
                                            fleetpb::PreviewDeviceResponse* response) {
  auto result = previewDevice(CallContext::fromServer(*context), *request);
  if (!result.ok()) return result.error().toGrpcStatus();
  *response = std::move(result).value();
  return grpc::Status::OK;
}

Result<fleetpb::PreviewDeviceResponse> FleetGrpcServer::previewDevice(
    const CallContext& context, const fleetpb::PreviewDeviceRequest& request) const {
  return devicePreviews_.preview(context, request);
}

Result<fleetpb::GetDeviceStateResponse> FleetGrpcServer::getDeviceState(
    const CallContext& context, const fleetpb::GetDeviceStateRequest& request) const {
  return deviceState_.get(context, request);
}

}  // namespace corvane::fleet
