/*
 * Encodes the configuration id as a tunnel message and publishes it on the device's outbox
 * channel. Encoding, the check for a client and publishing follow one another, and a failure in
 * one ends the task. As announce() returns no status, the log and the optional stats are the only
 * trace of the outcome.
 */
#include "reconfig/announcement.h"

#include <utility>

#include "agent_tunnel/config_changed.h"
#include "peer_call/blocking_work.h"

namespace corvane::reconfig {

Announcement::Announcement(std::shared_ptr<redis::RedisClient> redisClient, ReconfigStats* stats)
    : redisClient_(std::move(redisClient)), stats_(stats) {}

Task<void> Announcement::announce(const CallContext& context, const logging::FieldLogger& log,
                                  const std::string& deviceId, const std::string& configId) const {
  const auto message = agent_tunnel::configChangedJson(configId);
  if (!message.ok()) {
    log.withError(message.error())
        .error("Failed marshalling server-to-agent config changed event tunnel message to json");
    co_return;
  }
  if (redisClient_ == nullptr) {
    log.warn("No Redis configured; config change not announced to agent");
    co_return;
  }
  co_await moveToBlockingWork();
  const auto receivers = redisClient_->publishCounted(context, agent_tunnel::tunnelOutboxChannel(deviceId), *message);
  if (!receivers.ok()) {
    if (stats_ != nullptr) stats_->announcementFailed();
    log.withError(receivers.error()).error("Failed publishing server-to-agent config changed event to Redis");
    co_return;
  }
  // Zero receivers still count as announced: Redis took the message, though nobody was subscribed.
  if (stats_ != nullptr) stats_->announced(*receivers);
}

}  // namespace corvane::reconfig
