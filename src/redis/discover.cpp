/*
 * Picks the Redis URL from a fixed list of variable names, tried in order through the caller's
 * lookup, so the earlier name wins when several are set.
 */
#include "redis/discover.h"

namespace corvane::redis {

std::optional<DiscoveredUrl> DiscoverRedisVariable(const VariableLookup& environment) {
  for (const char* name : {"REDIS_URL", "OPENREDIS_URL", "REDISCLOUD_URL", "REDISGREEN_URL", "REDISTOGO_URL"}) {
    if (auto value = environment(name); value && !value->empty()) return DiscoveredUrl{name, std::move(*value)};
  }
  return std::nullopt;
}

std::optional<std::string> DiscoverRedisURL(const VariableLookup& environment) {
  auto discovered = DiscoverRedisVariable(environment);
  if (!discovered) return std::nullopt;
  return std::move(discovered->url);
}

}  // namespace corvane::redis
