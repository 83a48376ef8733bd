#pragma once

#include <functional>
#include <optional>
#include <string>

namespace corvane::redis {

// Reads an environment variable by name: its value, or none when it is unset.
using VariableLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The Redis URL and the variable it came from.
struct DiscoveredUrl {
  std::string variable;
  std::string url;
};

// The first of REDIS_URL, OPENREDIS_URL, REDISCLOUD_URL, REDISGREEN_URL and
// REDISTOGO_URL that is set and not empty; none otherwise.
std::optional<DiscoveredUrl> DiscoverRedisVariable(const VariableLookup& environment);

// The Redis URL alone (DiscoverRedisVariable's url).
std::optional<std::string> DiscoverRedisURL(const VariableLookup& environment);

}  // namespace corvane::redis
