#pragma once

#include <memory>

#include "context/call_context.h"
#include "corvane/fleet/v1/fleet_service.grpc.pb.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "errors/error.h"
#include "fleet/device_state.h"
#include "logging/logger.h"
#include "metrics/server_metrics.h"

namespace corvane::fleet {

// The Fleet service: the gRPC face of what fleet tooling reads about devices,
// one class per call (GetDeviceState: DeviceState). It logs as the component
// "FleetGrpcServer". Every call reads the Store through one StoreGateway,
// under the incoming call's deadline and cancellation; Store failures reach
// the caller with their status unchanged. Read-only after construction and
// without per-call state, so any number of calls may run on it at once.
class FleetGrpcServer final : public fleetpb::Fleet::Service {
 public:
  // `metrics` may be null.
  FleetGrpcServer(CallContext appCtx, std::shared_ptr<corvane::store::v1::Store::StubInterface> storeClient,
                  const logging::Logger& logger = logging::standardLogger(), metrics::ServerMetrics* metrics = nullptr);

  grpc::Status GetDeviceState(grpc::ServerContext* context, const fleetpb::GetDeviceStateRequest* request,
                              fleetpb::GetDeviceStateResponse* response) override;

  // GetDeviceState without gRPC around it.
  Result<fleetpb::GetDeviceStateResponse> getDeviceState(const CallContext& context,
                                                         const fleetpb::GetDeviceStateRequest& request) const;

 private:
  CallContext appCtx_;
  logging::FieldLogger log_;  // component FleetGrpcServer
  std::shared_ptr<const storeclient::StoreGateway> store_;
  DeviceState deviceState_;
};

}  // namespace corvane::fleet
