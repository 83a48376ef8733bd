#include "fleet/fleet_grpc_server.h"

#include <utility>

namespace corvane::fleet {

FleetGrpcServer::FleetGrpcServer(CallContext appCtx,
                                 std::shared_ptr<corvane::store::v1::Store::StubInterface> storeClient,
                                 const logging::Logger& logger, metrics::ServerMetrics* metrics)
    : appCtx_(appCtx),
      log_(logger.component("FleetGrpcServer")),
      store_(std::make_shared<const storeclient::StoreGateway>(std::move(storeClient), logger.component("util"),
                                                               metrics)),
      deviceState_(store_, log_) {}

grpc::Status FleetGrpcServer::GetDeviceState(grpc::ServerContext* context,
                                             const fleetpb::GetDeviceStateRequest* request,
                                             fleetpb::GetDeviceStateResponse* response) {
  auto result = getDeviceState(CallContext::fromServer(*context), *request);
  if (!result.ok()) return result.error().toGrpcStatus();
  *response = std::move(result).value();
  return grpc::Status::OK;
}

Result<fleetpb::GetDeviceStateResponse> FleetGrpcServer::getDeviceState(
    const CallContext& context, const fleetpb::GetDeviceStateRequest& request) const {
  return deviceState_.get(context, request);
}

}  // namespace corvane::fleet
