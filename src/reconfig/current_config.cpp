/*
 * Asks the Store for the configuration that a device record points to and sorts the outcome into a
 * found answer, an empty optional or an error, so that a caller can tell a first configuration
 * from a failed lookup.
 */
#include "reconfig/current_config.h"

#include <utility>

namespace corvane::reconfig {

namespace storepb = corvane::store::v1;

Task<Result<std::optional<storepb::FindDeviceConfigResponse>>> findCurrentConfig(const CallContext& context,
                                                                          const storeclient::StoreGateway& store,
                                                                          const storepb::Device& device,
                                                                          const logging::FieldLogger& log) {
  using Current = std::optional<storepb::FindDeviceConfigResponse>;
  if (!device.has_config_id()) co_return Current();
  auto current = co_await store.findDeviceConfig(context, device.config_id());
  if (!current.ok()) {
    // Tested before the log call, so an id the Store no longer knows leaves no error entry.
    if (IsGrpcError(current.error(), grpc::StatusCode::NOT_FOUND)) co_return Current();
    log.withError(current.error()).withField("config", device.config_id()).error("Failed looking up current config");
    co_return current.error();
  }
  if (!current->has_device_config()) co_return Current();
  co_return Current(std::move(current).value());
}

}  // namespace corvane::reconfig
