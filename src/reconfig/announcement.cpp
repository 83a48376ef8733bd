#include "reconfig/announcement.h"

#include <utility>

#include "tunnel/config_changed.h"

namespace corvane::reconfig {

Announcement::Announcement(std::shared_ptr<redis::RedisClient> redisClient) : redisClient_(std::move(redisClient)) {}

void Announcement::announce(const CallContext& context, const logging::FieldLogger& log, const std::string& deviceId,
                            const std::string& configId) const {
  const auto message = tunnel::configChangedJson(configId);
  if (!message.ok()) {
    log.withError(message.error())
        .error("Failed marshalling server-to-agent config changed event tunnel message to json");
    return;
  }
  if (redisClient_ == nullptr) {
    log.warn("No Redis configured; config change not announced to agent");
    return;
  }
  const Status published = redisClient_->publish(context, tunnel::tunnelOutboxChannel(deviceId), *message);
  if (!published.ok()) {
    log.withError(published.error()).error("Failed publishing server-to-agent config changed event to Redis");
  }
}

}  // namespace corvane::reconfig
