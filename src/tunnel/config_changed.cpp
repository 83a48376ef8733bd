#include "tunnel/config_changed.h"

#include <google/protobuf/util/json_util.h>

namespace corvane::tunnel {

std::string tunnelOutboxChannel(std::string_view deviceId) {
  std::string channel = "d:tunnelOutbox:";
  channel += deviceId;
  return channel;
}

corvane::agent::v2::TunnelServerToAgent configChangedMessage(std::string_view configId) {
  corvane::agent::v2::TunnelServerToAgent message;
  message.mutable_config_changed_event()->set_config_id(std::string(configId));
  return message;
}

Result<std::string> configChangedJson(std::string_view configId) {
  std::string json;
  const auto status = google::protobuf::util::MessageToJsonString(configChangedMessage(configId), &json, {});
  if (!status.ok()) return Error::local(std::string(status.message()));
  return json;
}

}  // namespace corvane::tunnel
