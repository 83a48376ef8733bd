#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/agent/v2/tunnel.pb.h"
#include "errors/error.h"

namespace corvane::agent_tunnel {

// The Redis channel on which a device's agent receives tunnel messages.
std::string tunnelOutboxChannel(std::string_view deviceId);

// The pattern (as PSUBSCRIBE reads it) of every device's tunnel channel.
inline constexpr std::string_view kTunnelOutboxPattern = "d:tunnelOutbox:*";

// The device whose tunnel channel `channel` is; none for another channel or
// one without a device id.
std::optional<std::string> deviceOfTunnelOutboxChannel(std::string_view channel);

// A server-to-agent tunnel message announcing the configuration `configId`;
// nothing else is set.
corvane::agent::v2::TunnelServerToAgent configChangedMessage(std::string_view configId);

// That message in the standard proto3 JSON form: one line, JSON names, default
// values left out, e.g. {"configChangedEvent":{"configId":"cfg-1"}}.
Result<std::string> configChangedJson(std::string_view configId);

// The configuration id a tunnel message in that JSON form announces. Fields
// this program does not know are skipped, as a receiver of a newer sender
// does. Fails for text that is not a tunnel message ("not a tunnel message:
// <why>"), for another kind of tunnel message, and for a config-changed
// message without a config id.
Result<std::string> readConfigChangedJson(std::string_view json);

}  // namespace corvane::agent_tunnel
