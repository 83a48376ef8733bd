/*
 * Names the Redis channel of a device, takes the device id back out of such a name, and converts
 * the config-changed message to and from JSON. The functions keep no state, and the JSON ones hand
 * failures back as local errors.
 */
#include "agent_tunnel/config_changed.h"

#include <google/protobuf/util/json_util.h>

namespace corvane::agent_tunnel {

namespace {

// kTunnelOutboxPattern in the header spells out the same prefix with a * after it. Change both
// together, or pattern subscribers miss the channels named here.
constexpr std::string_view kTunnelOutboxPrefix = "d:tunnelOutbox:";

}  // namespace

std::string tunnelOutboxChannel(std::string_view deviceId) {
  std::string channel(kTunnelOutboxPrefix);
  channel += deviceId;
  return channel;
}

std::optional<std::string> deviceOfTunnelOutboxChannel(std::string_view channel) {
  if (!channel.starts_with(kTunnelOutboxPrefix) || channel.size() == kTunnelOutboxPrefix.size()) return std::nullopt;
  return std::string(channel.substr(kTunnelOutboxPrefix.size()));
}

corvane::agent::v2::TunnelServerToAgent configChangedMessage(std::string_view configId) {
  corvane::agent::v2::TunnelServerToAgent message;
  message.mutable_config_changed_event()->set_config_id(std::string(configId));
  return message;
}

// An empty id is written without complaint, as an event with no configId, which
// readConfigChangedJson then refuses.
Result<std::string> configChangedJson(std::string_view configId) {
  std::string json;
  const auto status = google::protobuf::util::MessageToJsonString(configChangedMessage(configId), &json, {});
  if (!status.ok()) return Error::local(std::string(status.message()));
  return json;
}

Result<std::string> readConfigChangedJson(std::string_view json) {
  corvane::agent::v2::TunnelServerToAgent message;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  const auto status = google::protobuf::util::JsonStringToMessage(json, &message, options);
  if (!status.ok()) {
    // The parser's first line; the next ones repeat the text with a caret under the fault.
    const std::string reason(status.message());
    return Error::local("not a tunnel message: " + reason.substr(0, reason.find('\n')));
  }
  // An empty event object still counts as present, so the id needs the check of its own that
  // follows.
  if (!message.has_config_changed_event()) return Error::local("not a config-changed message");
  if (message.config_changed_event().config_id().empty()) {
    return Error::local("a config-changed message without config id");
  }
  return message.config_changed_event().config_id();
}

}  // namespace corvane::agent_tunnel
