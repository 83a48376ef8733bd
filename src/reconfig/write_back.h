#pragma once

#include <memory>
#include <string>

#include "peer_call/call_context.h"
#include "peer_call/task.h"
#include "corvane/device/v1/device_config.pb.h"
#include "corvane/store/v1/device_config.pb.h"
#include "logging/logger.h"
#include "store_client/store_gateway.h"

namespace corvane::reconfig {

namespace devicepb = corvane::device::v1;
namespace storepb = corvane::store::v1;

// Writes back to the Store what the reconfiguration lambdas published in a
// configuration. Failures are logged and the next record tried: the
// configuration is kept either way.
class WriteBack {
 public:
  WriteBack(std::shared_ptr<const storeclient::StoreGateway> store, logging::FieldLogger log);

  // The configuration's endpoints, each stored unless the Store keeps one with
  // its id already.
  Task<void> endpoints(const CallContext& context, const devicepb::DeviceConfig& config, const std::string& deviceId) const;

  // The dashboard URL each service instance of the configuration has (or
  // lacks), onto the instance's record where it differs.
  Task<void> dashboardUrls(const CallContext& context, const storepb::DeviceConfig& config) const;

 private:
  std::shared_ptr<const storeclient::StoreGateway> store_;
  logging::FieldLogger log_;
};

}  // namespace corvane::reconfig
