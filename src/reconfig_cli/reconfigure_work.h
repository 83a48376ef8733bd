#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <string>

#include "reconfig_cli/confirmer.h"
#include "reconfig_cli/rollout_outcome.h"

namespace corvane::reconfigcli {

// Reconfigures a device with ReconfigureDevice, each call within `timeout`:
// Changed with {"configId":…} when the device was reconfigured, Unchanged
// when it was not, Failed with the call's status.
DeviceWork reconfigureWork(const std::shared_ptr<grpc::Channel>& channel, std::chrono::seconds timeout);
// The same over a channel of its own to `server`.
DeviceWork reconfigureWork(const std::string& server, std::chrono::seconds timeout);

// ReconfigureDevice again, for a device being confirmed, each call within `timeout`.
ReannounceCall reannounceCall(const std::shared_ptr<grpc::Channel>& channel, std::chrono::seconds timeout);

// The device's state through the server's Fleet service (GetDeviceState),
// each call within `timeout`.
DeviceStateCall deviceStateCall(const std::shared_ptr<grpc::Channel>& channel, std::chrono::seconds timeout);

}  // namespace corvane::reconfigcli
