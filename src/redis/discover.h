#pragma once

#include <optional>
#include <string>

#include "settings/settings.h"

namespace corvane::redis {

// The Redis URL and the variable it came from.
struct DiscoveredUrl {
  std::string variable;
  std::string url;
};

// The first of REDIS_URL, OPENREDIS_URL, REDISCLOUD_URL, REDISGREEN_URL and
// REDISTOGO_URL that is set and not empty; none otherwise.
std::optional<DiscoveredUrl> DiscoverRedisVariable(const settings::Environment& environment);

// The Redis URL alone (DiscoverRedisVariable's url).
std::optional<std::string> DiscoverRedisURL(const settings::Environment& environment);

}  // namespace corvane::redis
