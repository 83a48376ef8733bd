#pragma once

#include <memory>

#include "peer_call/call_context.h"
#include "corvane/fleet/v1/fleet_service.grpc.pb.h"
#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "errors/error.h"
#include "fleet/device_previews.h"
#include "fleet/device_state.h"
#include "logging/logger.h"
#include "store_client/kept_file_stats.h"

namespace corvane::fleet {

// The Fleet service: the gRPC face of what fleet tooling reads about devices,
// one class per call (GetDeviceState: DeviceState; PreviewDevice:
// DevicePreviews). It logs as the component "FleetGrpcServer" (the Store's
// file look-ups as "util"). Every call reads the Store (and a preview runs
// lambdas through the Lambda service) under the incoming call's deadline and
// cancellation; peer failures reach the caller with their status unchanged.
// Read-only after construction and without per-call state, so any number of
// calls may run on it at once.
class FleetGrpcServer final : public fleetpb::Fleet::Service {
 public:
  // `lambdaClient` may be absent, as for ReconfigureDevice; `fileStats` (the
  // files the Store keeps) may be null.
  FleetGrpcServer(CallContext appCtx, std::shared_ptr<corvane::store::v1::Store::StubInterface> storeClient,
                  std::shared_ptr<corvane::lambda::v1::Lambda::StubInterface> lambdaClient,
                  const logging::Logger& logger = logging::standardLogger(),
                  storeclient::KeptFileStats* fileStats = nullptr);

  grpc::Status GetDeviceState(grpc::ServerContext* context, const fleetpb::GetDeviceStateRequest* request,
                              fleetpb::GetDeviceStateResponse* response) override;
  grpc::Status PreviewDevice(grpc::ServerContext* context, const fleetpb::PreviewDeviceRequest* request,
                             fleetpb::PreviewDeviceResponse* response) override;

  // GetDeviceState without gRPC around it.
  Result<fleetpb::GetDeviceStateResponse> getDeviceState(const CallContext& context,
                                                         const fleetpb::GetDeviceStateRequest& request) const;
  // PreviewDevice without gRPC around it.
  Result<fleetpb::PreviewDeviceResponse> previewDevice(const CallContext& context,
                                                       const fleetpb::PreviewDeviceRequest& request) const;

 private:
  CallContext appCtx_;
  logging::FieldLogger log_;  // component FleetGrpcServer
  std::shared_ptr<const storeclient::StoreGateway> store_;
  DeviceState deviceState_;
  DevicePreviews devicePreviews_;
};

}  // namespace corvane::fleet
