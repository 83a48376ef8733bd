#include "app/new_redis_client.h"

#include <charconv>

#include "app/peer_check.h"
#include "urls/url.h"

namespace corvane::app {

std::shared_ptr<redis::RedisClient> newRedisClient(const CallContext&, const settings::Settings& settings,
                                                   const settings::Environment& environment,
                                                   const logging::Logger& logger,
                                                   const redis::ClientOptions& options) {
  const auto url = DiscoverRedisURL(environment);
  if (!url) return nullptr;
  const urls::ParseResult parsed = urls::parse(*url);
  if (!parsed.url) {
    logger.withError(std::string_view(parsed.error)).fatal("Malformed URL");
    return nullptr;
  }
  auto connectOptions = redis::redisOptionsFromUrl(*parsed.url);
  if (!connectOptions.ok()) {
    logger.withError(connectOptions.error()).fatal("Failed creating Redis connect options from URL");
    return nullptr;
  }
  auto client = redis::NewRedisClient(startupCheckContext(settings), *connectOptions, options);
  if (!client.ok()) {
    logger.withError(client.error()).fatal("Failed connecting to Redis");
    return nullptr;
  }
  logger.infof("Attached to Redis at %s%s", parsed.url->host, parsed.url->path);
  return std::move(client).value();
}

std::optional<TaskQueueOptions> newTaskQueueOptions(const settings::Environment& environment,
                                                    const logging::Logger& logger) {
  const auto url = DiscoverRedisURL(environment);
  if (!url) return std::nullopt;
  const urls::ParseResult parsed = urls::parse(*url);
  if (!parsed.url) {
    logger.withError(std::string_view(parsed.error)).fatal("Malformed Redis URL");
    return std::nullopt;
  }
  TaskQueueOptions options{.address = parsed.url->host, .database = 0};
  const std::string& path = parsed.url->path;
  if (path.size() > 1) {
    const std::string_view number = std::string_view(path).substr(1);
    std::int16_t database = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), database);
    if (ec != std::errc() || end != number.data() + number.size()) {
      const std::string reason = "strconv.ParseInt: parsing \"" + std::string(number) + "\": " +
                                 (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
      logger.withError(std::string_view(reason)).fatal("Failed parsing Redis db num");
      return std::nullopt;
    }
    options.database = database;
  }
  return options;
}

}  // namespace corvane::app
