/*
 * Feeds DiscoverRedisURL a table of made-up environments through a lookup callback, so that each
 * case's variables come from a map, and compares the URL it picks, or none, with the expected one.
 */
#include "redis/discover.h"

#include <gtest/gtest.h>

#include <map>

namespace corvane::redis {
namespace {

TEST(DiscoverRedisURL, TakesTheFirstVariableSetAndNotEmpty) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"REDIS_URL", ""}, {"REDISTOGO_URL", ""}}, std::nullopt},
      {{{"REDIS_URL", "redis://a"}, {"OPENREDIS_URL", "redis://b"}}, "redis://a"},
      {{{"REDIS_URL", ""}, {"OPENREDIS_URL", "redis://b"}, {"REDISCLOUD_URL", "redis://c"}}, "redis://b"},
      {{{"REDISCLOUD_URL", "redis://c"}, {"REDISGREEN_URL", "redis://d"}}, "redis://c"},
      {{{"REDISGREEN_URL", "redis://d"}, {"REDISTOGO_URL", "redis://e"}}, "redis://d"},
      {{{"REDISTOGO_URL", "unix:///tmp/redis.sock"}}, "unix:///tmp/redis.sock"},
      {{{"redis_url", "redis://lower"}, {"REDIS", "redis://other"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // An unset variable gives nullopt and an empty one gives "", so skipping empty values is left
    // to DiscoverRedisURL.
    const VariableLookup environment = [&](const std::string& name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(DiscoverRedisURL(environment), c.url) << c.environment.size() << " variables, first "
                                                    << (c.environment.empty() ? "" : c.environment.begin()->first);
  }
}

}  // namespace
}  // namespace corvane::redis
