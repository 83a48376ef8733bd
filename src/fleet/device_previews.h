#pragma once

#include <memory>

#include "peer_call/call_context.h"
#include "peer_call/task.h"
#include "corvane/fleet/v1/fleet_service.pb.h"
#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "preview/device_preview.h"

namespace corvane::fleet {

namespace fleetpb = corvane::fleet::v1;

// PreviewDevice: what ReconfigureDevice would do to a device now, found with
// its own engine (preview::DevicePreviewer) against the server's Store and
// Lambda clients under the call's deadline and cancellation: every read made,
// reconfiguration lambdas run, nothing written, uploaded or announced. The
// answer is bounded (preview_limits.h). Failures are ReconfigureDevice's,
// status and log lines alike. Without per-call state.
class DevicePreviews {
 public:
  // `lambdaClient` may be absent, as for ReconfigureDevice.
  DevicePreviews(std::shared_ptr<corvane::store::v1::Store::StubInterface> store,
                 std::shared_ptr<corvane::lambda::v1::Lambda::StubInterface> lambdaClient, logging::FieldLogger log,
                 logging::FieldLogger uploadLog);

  Task<Result<fleetpb::PreviewDeviceResponse>> preview(const CallContext& context,
                                                 const fleetpb::PreviewDeviceRequest& request) const;

 private:
  logging::FieldLogger log_;
  preview::DevicePreviewer previewer_;
};

}  // namespace corvane::fleet
