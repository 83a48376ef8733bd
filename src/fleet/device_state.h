#pragma once

#include <memory>

#include "peer_call/call_context.h"
#include "peer_call/task.h"
#include "corvane/fleet/v1/fleet_service.pb.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "store_client/store_gateway.h"

namespace corvane::fleet {

namespace fleetpb = corvane::fleet::v1;

// GetDeviceState: the configuration a device is on, read from its Store
// record (FindDevice under the call's deadline and cancellation), which its
// agent updates when it applies a configuration. Read-only: it writes
// nothing and announces nothing. Without per-call state.
class DeviceState {
 public:
  DeviceState(std::shared_ptr<const storeclient::StoreGateway> store, logging::FieldLogger log);

  // The device's id and configuration id as the Store has them; a record
  // without a configuration id, or with an empty one, is on none. The id asked
  // for goes to the Store unchanged (an empty one too), and a Store failure is
  // the answer, unchanged, logged once as "Failed looking up device".
  Task<Result<fleetpb::GetDeviceStateResponse>> get(const CallContext& context,
                                                    const fleetpb::GetDeviceStateRequest& request) const;

 private:
  std::shared_ptr<const storeclient::StoreGateway> store_;
  logging::FieldLogger log_;
};

}  // namespace corvane::fleet
