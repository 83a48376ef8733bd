#include "app/new_redis_client.h"

#include <charconv>
#include <limits>
#include <variant>

#include "app/peer_check.h"
#include "urls/url.h"

namespace corvane::app {

std::shared_ptr<redis::RedisClient> newRedisClient(const CallContext&, const settings::Settings& settings,
                                                   const settings::Environment& environment,
                                                   const logging::Logger& logger,
                                                   const redis::ClientOptions& options) {
  const auto discovered = redis::DiscoverRedisVariable(environment);
  if (!discovered) return nullptr;
  const urls::ParseResult parsed = urls::parse(discovered->url);
  if (!parsed.url) {
    logger.withError(std::string_view(urls::invalidUrl(discovered->variable, parsed.error))).fatal("Malformed URL");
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

namespace {

// The database a task queue would use, or why the URL names none. A
// redis-sentinel URL's path is the master's name and a unix URL's path the
// socket's, so neither holds a database there: the sentinel's master is used
// with database 0, and a unix socket's database is its "db" parameter, read
// as the Redis client reads it. Other URLs name the database as the path's
// text after its "/": a decimal number from -32768 to 32767.
Result<std::int16_t> taskQueueDatabase(const urls::Url& url) {
  if (url.scheme == "redis-sentinel") return std::int16_t{0};
  if (url.scheme == "unix") {
    auto options = redis::redisOptionsFromUrl(url);
    if (!options.ok()) return options.error();
    const int database = std::get<redis::ConnectOptions>(*options).database;
    if (database > std::numeric_limits<std::int16_t>::max()) {
      return Error::local("database " + std::to_string(database) + " is above 32767");
    }
    return static_cast<std::int16_t>(database);
  }
  const std::string& path = url.path;
  if (path.size() <= 1) return std::int16_t{0};
  const std::string_view number = std::string_view(path).substr(1);
  std::int16_t database = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), database);
  if (ec == std::errc::result_out_of_range) {
    return Error::local("database \"" + std::string(number) + "\" is outside -32768 to 32767");
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Error::local("database \"" + std::string(number) + "\" is not a decimal number");
  }
  return database;
}

}  // namespace

std::optional<TaskQueueOptions> newTaskQueueOptions(const settings::Environment& environment,
                                                    const logging::Logger& logger) {
  const auto discovered = redis::DiscoverRedisVariable(environment);
  if (!discovered) return std::nullopt;
  const urls::ParseResult parsed = urls::parse(discovered->url);
  if (!parsed.url) {
    logger.withError(std::string_view(urls::invalidUrl(discovered->variable, parsed.error)))
        .fatal("Malformed Redis URL");
    return std::nullopt;
  }
  auto database = taskQueueDatabase(*parsed.url);
  if (!database.ok()) {
    logger.withError(database.error()).fatal("Failed parsing Redis db num");
    return std::nullopt;
  }
  return TaskQueueOptions{.address = parsed.url->host, .database = *database};
}

}  // namespace corvane::app
