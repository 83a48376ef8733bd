/*
 * Serves the fleet RPCs by passing answerCall a lambda that wraps the server context in a
 * CallContext and starts a member coroutine. That coroutine awaits deviceState_ or devicePreviews_
 * and returns its result unchanged. Both handlers pass the same callsInProgress_, so neither RPC
 * has a count of its own.
 */
#include "fleet/fleet_grpc_server.h"

#include <utility>

namespace corvane::fleet {

// Members initialize in declaration order, so store_ and log_ must be declared before
// deviceState_, and devicePreviews_ after store_, because it moves storeClient away once the
// gateway has copied it.
FleetGrpcServer::FleetGrpcServer(CallContext appCtx,
                                 std::shared_ptr<corvane::store::v1::Store::StubInterface> storeClient,
                                 std::shared_ptr<corvane::lambda::v1::Lambda::StubInterface> lambdaClient,
                                 const logging::Logger& logger, storeclient::KeptFileStats* fileStats)
    : appCtx_(appCtx),
      log_(logger.component("FleetGrpcServer")),
      store_(std::make_shared<const storeclient::StoreGateway>(storeClient, logger.component("util"), fileStats)),
      deviceState_(store_, log_),
      devicePreviews_(std::move(storeClient), std::move(lambdaClient), log_, logger.component("util")) {}

grpc::ServerUnaryReactor* FleetGrpcServer::GetDeviceState(grpc::CallbackServerContext* context,
                                                          const fleetpb::GetDeviceStateRequest* request,
                                                          fleetpb::GetDeviceStateResponse* response) {
  return answerCall(context, response, callsInProgress_, "too many fleet calls in progress; try again later",
                    [&] { return getDeviceState(CallContext::fromServer(*context), *request); });
}

grpc::ServerUnaryReactor* FleetGrpcServer::PreviewDevice(grpc::CallbackServerContext* context,
                                                         const fleetpb::PreviewDeviceRequest* request,
                                                         fleetpb::PreviewDeviceResponse* response) {
  return answerCall(context, response, callsInProgress_, "too many fleet calls in progress; try again later",
                    [&] { return previewDevice(CallContext::fromServer(*context), *request); });
}

// context is taken by value because the handler passes a temporary that dies when its lambda
// returns; the copy in the coroutine frame backs the reference given to devicePreviews_.
Task<Result<fleetpb::PreviewDeviceResponse>> FleetGrpcServer::previewDevice(
    CallContext context, const fleetpb::PreviewDeviceRequest& request) const {
  co_return co_await devicePreviews_.preview(context, request);
}

Task<Result<fleetpb::GetDeviceStateResponse>> FleetGrpcServer::getDeviceState(
    CallContext context, const fleetpb::GetDeviceStateRequest& request) const {
  co_return co_await deviceState_.get(context, request);
}

}  // namespace corvane::fleet
