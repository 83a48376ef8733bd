#pragma once

#include <memory>

#include "peer_call/answer_call.h"
#include "peer_call/call_context.h"
#include "peer_call/task.h"
#include "corvane/fleet/v1/fleet_service.grpc.pb.h"
#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "errors/error.h"
#include "fleet/device_previews.h"
#include "fleet/device_state.h"
#include "logging/logger.h"
#include "store_client/kept_file_stats.h"

namespace corvane::fleet {

// The Fleet calls (GetDeviceState, PreviewDevice) in progress at once; a
// call beyond them is answered RESOURCE_EXHAUSTED at once. A call in
// progress holds no thread while it waits on its peers, but a preview holds a
// reconfiguration's state and two configurations as JSON, and its answer
// (up to about 0.65 MiB, preview_limits.h) until it is sent: 128 previews of
// devices with tens of lambdas hold tens of megabytes at most. Operators'
// tools send far fewer at once (a previewed rollout runs its concurrency,
// 32 by default).
inline constexpr int kMaxFleetCallsInProgress = 128;

// The Fleet service: the gRPC face of what fleet tooling reads about devices,
// one class per call (GetDeviceState: DeviceState; PreviewDevice:
// DevicePreviews). It logs as the component "FleetGrpcServer" (the Store's
// file look-ups as "util"). Every call reads the Store (and a preview runs
// lambdas through the Lambda service) under the incoming call's deadline and
// cancellation; peer failures reach the caller with their status unchanged.
// Both calls are answered on gRPC's callback API as tasks (peer_call/task.h)
// that hold no thread while they wait on their peers, at most
// kMaxFleetCallsInProgress at once. Read-only after construction and
// without per-call state.
class FleetGrpcServer final
    : public fleetpb::Fleet::WithCallbackMethod_GetDeviceState<
          fleetpb::Fleet::WithCallbackMethod_PreviewDevice<fleetpb::Fleet::Service>> {
 public:
  // `lambdaClient` may be absent, as for ReconfigureDevice; `fileStats` (the
  // files the Store keeps) may be null.
  FleetGrpcServer(CallContext appCtx, std::shared_ptr<corvane::store::v1::Store::StubInterface> storeClient,
                  std::shared_ptr<corvane::lambda::v1::Lambda::StubInterface> lambdaClient,
                  const logging::Logger& logger = logging::standardLogger(),
                  storeclient::KeptFileStats* fileStats = nullptr);

  // Beyond kMaxFleetCallsInProgress, both are answered RESOURCE_EXHAUSTED at once.
  grpc::ServerUnaryReactor* GetDeviceState(grpc::CallbackServerContext* context,
                                           const fleetpb::GetDeviceStateRequest* request,
                                           fleetpb::GetDeviceStateResponse* response) override;
  grpc::ServerUnaryReactor* PreviewDevice(grpc::CallbackServerContext* context,
                                          const fleetpb::PreviewDeviceRequest* request,
                                          fleetpb::PreviewDeviceResponse* response) override;

  // GetDeviceState without gRPC around it.
  Task<Result<fleetpb::GetDeviceStateResponse>> getDeviceState(CallContext context,
                                                               const fleetpb::GetDeviceStateRequest& request) const;
  // PreviewDevice without gRPC around it.
  Task<Result<fleetpb::PreviewDeviceResponse>> previewDevice(CallContext context,
                                                             const fleetpb::PreviewDeviceRequest& request) const;

  // The calls in progress now, both kinds.
  int callsInProgress() const { return callsInProgress_.count(); }

 private:
  CallsInProgress callsInProgress_{kMaxFleetCallsInProgress};
  CallContext appCtx_;
  logging::FieldLogger log_;  // component FleetGrpcServer
  std::shared_ptr<const storeclient::StoreGateway> store_;
  DeviceState deviceState_;
  DevicePreviews devicePreviews_;
};

}  // namespace corvane::fleet
