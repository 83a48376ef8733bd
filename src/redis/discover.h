#pragma once

#include <optional>
#include <string>

#include "settings/settings.h"

namespace corvane::redis {

// The Redis URL: the first of REDIS_URL, OPENREDIS_URL, REDISCLOUD_URL,
// REDISGREEN_URL and REDISTOGO_URL that is set and not empty; none otherwise.
std::optional<std::string> DiscoverRedisURL(const settings::Environment& environment);

}  // namespace corvane::redis
