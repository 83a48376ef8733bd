#pragma once

#include <chrono>
#include <string>

#include "reconfig_cli/rollout_outcome.h"

namespace corvane::reconfigcli {

// Reconfigures a device with ReconfigureDevice on the server at `server`
// ("host:port"), each call within `timeout`: Changed with {"configId":…}
// when the device was reconfigured, Unchanged when it was not, Failed with
// the call's status. Every call goes over one channel, whatever the number
// of threads calling.
DeviceWork reconfigureWork(const std::string& server, std::chrono::seconds timeout);

}  // namespace corvane::reconfigcli
