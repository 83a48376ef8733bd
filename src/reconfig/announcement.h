#pragma once

#include <memory>
#include <string>

#include "peer_call/call_context.h"
#include "peer_call/task.h"
#include "logging/logger.h"
#include "reconfig/reconfig_stats.h"
#include "redis/client.h"

namespace corvane::reconfig {

// Tells a device's agent the id of its new configuration: a config-changed
// event published on the device's tunnel outbox channel.
class Announcement {
 public:
  // `redisClient` may be absent: then nothing is announced, with a warning.
  // `stats` may be null.
  explicit Announcement(std::shared_ptr<redis::RedisClient> redisClient, ReconfigStats* stats = nullptr);

  // Failures are only logged (through `log`): the configuration is stored
  // either way, and the agent gets it at its next reconfiguration. The
  // PUBLISH blocks a thread while Redis answers, so the task moves to the
  // threads of peer_call/blocking_work.h first, and goes on there.
  Task<void> announce(const CallContext& context, const logging::FieldLogger& log, const std::string& deviceId,
                const std::string& configId) const;

 private:
  std::shared_ptr<redis::RedisClient> redisClient_;
  ReconfigStats* stats_;
};

}  // namespace corvane::reconfig
