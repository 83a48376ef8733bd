/*
 * Fetches a device's record through the Store gateway and builds the state answer from it, ending
 * early with the gateway's error if the lookup fails.
 */
#include "fleet/device_state.h"

#include <utility>

namespace corvane::fleet {

DeviceState::DeviceState(std::shared_ptr<const storeclient::StoreGateway> store, logging::FieldLogger log)
    : store_(std::move(store)), log_(std::move(log)) {}

// The coroutine keeps references, not copies, so context and request must outlive the returned
// task.
Task<Result<fleetpb::GetDeviceStateResponse>> DeviceState::get(const CallContext& context,
                                                               const fleetpb::GetDeviceStateRequest& request) const {
  const logging::FieldLogger log = log_.withField("device", request.device_id());
  log.trace("GetDeviceState()");

  auto device = co_await store_->findDevice(context, request.device_id());
  if (!device.ok()) {
    log.withError(device.error()).error("Failed looking up device");
    co_return device.error();
  }
  fleetpb::GetDeviceStateResponse response;
  // The id answered is the one in the record, not an echo of the request's.
  response.set_device_id(device->id());
  if (device->has_config_id() && !device->config_id().empty()) response.set_config_id(device->config_id());
  co_return response;
}

}  // namespace corvane::fleet
