#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "peer_call/call_context.h"
#include "logging/logger.h"
#include "redis/client.h"
#include "redis/discover.h"
#include "settings/settings.h"

namespace corvane::app {

// The Redis URL the environment names.
using redis::DiscoverRedisURL;

// The Redis client from the discovered URL, proven by one PING; none when no
// URL is set. Every failure is fatal.
std::shared_ptr<redis::RedisClient> newRedisClient(const CallContext& appCtx, const settings::Settings& settings,
                                                   const settings::Environment& environment,
                                                   const logging::Logger& logger,
                                                   const redis::ClientOptions& options = {});

// Where a task queue would keep its work: the Redis URL's host part and database.
struct TaskQueueOptions {
  std::string address;
  std::int16_t database = 0;
};

// The task-queue options read from the discovered URL; none when no URL is
// set. A path that is not a 16-bit database number is fatal.
std::optional<TaskQueueOptions> newTaskQueueOptions(const settings::Environment& environment,
                                                    const logging::Logger& logger);

}  // namespace corvane::app
