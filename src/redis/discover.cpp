#include "redis/discover.h"

namespace corvane::redis {

std::optional<std::string> DiscoverRedisURL(const settings::Environment& environment) {
  for (const char* name : {"REDIS_URL", "OPENREDIS_URL", "REDISCLOUD_URL", "REDISGREEN_URL", "REDISTOGO_URL"}) {
    if (auto value = environment(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace corvane::redis
