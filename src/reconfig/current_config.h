#pragma once

#include <optional>

#include "peer_call/call_context.h"
#include "peer_call/task.h"
#include "corvane/store/v1/device.pb.h"
#include "corvane/store/v1/device_config_ops.pb.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "store_client/store_gateway.h"

namespace corvane::reconfig {

// The Store's answer for the configuration it keeps as the device's current
// one (the record and its hash), or none: a device without a configuration
// id, or whose configuration the Store does not find (NOT_FOUND, or an answer
// without the record), has none. Any other failure is logged through `log` as
// "Failed looking up current config" (with the field "config") and given back.
Task<Result<std::optional<corvane::store::v1::FindDeviceConfigResponse>>> findCurrentConfig(
    const CallContext& context, const storeclient::StoreGateway& store, const corvane::store::v1::Device& device,
    const logging::FieldLogger& log);

}  // namespace corvane::reconfig
