#pragma once

#include <string>
#include <string_view>

#include "corvane/agent/v2/tunnel.pb.h"
#include "errors/error.h"

namespace corvane::tunnel {

// The Redis channel on which a device's agent receives tunnel messages.
std::string tunnelOutboxChannel(std::string_view deviceId);

// A server-to-agent tunnel message announcing the configuration `configId`;
// nothing else is set.
corvane::agent::v2::TunnelServerToAgent configChangedMessage(std::string_view configId);

// That message in the standard proto3 JSON form: one line, JSON names, default
// values left out, e.g. {"configChangedEvent":{"configId":"cfg-1"}}.
Result<std::string> configChangedJson(std::string_view configId);

}  // namespace corvane::tunnel
