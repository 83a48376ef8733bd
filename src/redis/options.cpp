/*
 * Turns a URL into ConnectOptions or SentinelOptions, or into an error that says what was refused.
 * parseRedisUrl() parses the text and passes it to redisOptionsFromUrl(), which checks the scheme
 * and hands over to one reader per kind of URL. The unix and TCP readers fill in the address and
 * then let applyParameters() work through the query; the sentinel reader takes just the path and
 * the host. What the URL leaves out keeps the default set in ConnectOptions, and the first error
 * ends the work.
 */
#include "redis/options.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <vector>

#include "urls/url.h"

namespace corvane::redis {
namespace {

constexpr std::size_t kMaxPoolSize = 1000;
constexpr std::string_view kKnownParameters = "db, dial_timeout, pool_size, pool_timeout, read_timeout, write_timeout";

Error invalid(const std::string& reason) { return Error::local("invalid Redis URL: " + reason); }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole decimal number from `low` to `high`, digits only.
std::optional<long long> decimal(std::string_view text, long long low, long long high) {
  // from_chars alone would accept a minus sign; this check refuses it, and empty text too.
  if (!allDigits(text)) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for long long comes back as an error from from_chars, so it is refused like
  // one outside the range.
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

std::optional<int> databaseNumber(std::string_view text) {
  // The upper bound makes the cast below lossless: 2147483648 is refused where int has 32 bits,
  // not wrapped.
  const auto value = decimal(text, 0, std::numeric_limits<int>::max());
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

Error badDatabase(std::string_view text) {
  return invalid("database " + quoted(text) + " is not a decimal number from 0 to " +
                 std::to_string(std::numeric_limits<int>::max()));
}

// "250ms", "5s", "1m", or a bare number of seconds; above zero.
std::optional<std::chrono::milliseconds> duration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // "250ms" splits into 250 and "ms". "ms" alone has no digits and fails here; "1.5s" leaves the
  // unit ".5s", which matches none below. The upper bound keeps the conversion to milliseconds far
  // from overflow: a billion minutes is 6 * 10^13 ms.
  const auto number = decimal(text.substr(0, digits), 1, 1'000'000'000);
  if (!number) return std::nullopt;
  const std::string_view unit = text.substr(digits);
  if (unit == "ms") return std::chrono::milliseconds(*number);
  if (unit == "s" || unit.empty()) return std::chrono::seconds(*number);
  if (unit == "m") return std::chrono::minutes(*number);
  return std::nullopt;
}

struct Parameter {
  std::string key;
  std::string value;
};

Result<std::vector<Parameter>> queryParameters(std::string_view query) {
  std::vector<Parameter> parameters;
  std::set<std::string, std::less<>> seen;
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Without a further "&", amp is npos and substr takes the whole rest; the next line then
    // empties the query, which ends the loop.
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Stray separators are harmless: "db=1&&pool_size=5" gives two parameters.
    if (piece.empty()) continue;
    const auto equals = piece.find('=');
    auto key = urls::queryDecode(piece.substr(0, equals));
    // Only the first "=" separates, so "a=b=c" has the value "b=c". A key without "=" gets an
    // empty value, which the number and duration checks refuse later.
    auto value = urls::queryDecode(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
    if (!key || !value) return invalid("malformed escape in query parameter " + quoted(piece));
    // Keys are compared after decoding, so an escaped spelling of a key counts as the same key.
    if (!seen.insert(*key).second) return invalid("parameter " + quoted(*key) + " is given twice");
    parameters.push_back({std::move(*key), std::move(*value)});
  }
  return parameters;
}

// Applies the query parameters; `databaseInPath` tells whether the path
// already named a database.
std::optional<Error> applyParameters(std::string_view query, bool databaseInPath, ConnectOptions& options) {
  auto parameters = queryParameters(query);
  if (!parameters.ok()) return parameters.error();
  // Parameters ahead of a bad one have already changed `options` when an error is returned; the
  // callers then return the error and drop the options.
  for (const auto& [key, value] : parameters.value()) {
    if (key == "db") {
      // Refused even when both name the same number, as in "/2?db=2".
      if (databaseInPath) return invalid("the database is given both in the path and in the db parameter");
      const auto database = databaseNumber(value);
      if (!database) return badDatabase(value);
      options.database = *database;
    } else if (key == "pool_size") {
      const auto size = decimal(value, 1, kMaxPoolSize);
      if (!size) {
        return invalid("pool_size " + quoted(value) + " is not a whole number from 1 to " +
                       std::to_string(kMaxPoolSize));
      }
      options.poolSize = static_cast<std::size_t>(*size);
    } else if (key == "dial_timeout" || key == "read_timeout" || key == "write_timeout" || key == "pool_timeout") {
      // The four time-outs share one syntax; the conditional expression below yields a reference
      // to the field that belongs to the key.
      const auto time = duration(value);
      if (!time) {
        return invalid(key + " " + quoted(value) + " is not a positive duration such as \"250ms\", \"5s\" or \"1m\"");
      }
      (key == "dial_timeout"    ? options.dialTimeout
       : key == "read_timeout"  ? options.readTimeout
       : key == "write_timeout" ? options.writeTimeout
                                : options.poolTimeout) = *time;
    } else {
      return invalid("unknown parameter " + quoted(key) + " (known: " + std::string(kKnownParameters) + ")");
    }
  }
  return std::nullopt;
}

Result<RedisOptions> sentinelOptions(const urls::Url& url) {
  // Both an empty path and a lone "/" leave no name.
  if (url.path.size() <= 1) {
    return invalid("a redis-sentinel URL must name the master: redis-sentinel://host:port/<master name>");
  }
  // Only the leading "/" is cut off: "/main" names "main", and "/a/b" names "a/b".
  return RedisOptions(SentinelOptions{url.path.substr(1), url.host});
}

Result<RedisOptions> unixOptions(const urls::Url& url, ConnectOptions options) {
  if (!url.host.empty()) {
    return invalid("a unix socket URL names no host, found " + quoted(url.host) + " (write unix:///path/to/socket)");
  }
  if (url.path.empty()) return invalid("the unix socket path is empty");
  options.network = ConnectOptions::Network::Unix;
  options.socketPath = url.path;
  // The path is the socket's, so it cannot have named a database; hence false.
  if (auto failure = applyParameters(url.rawQuery, false, options)) return *failure;
  return RedisOptions(std::move(options));
}

Result<RedisOptions> tcpOptions(const urls::Url& url, ConnectOptions options) {
  options.tls = url.scheme == "rediss";
  if (const std::string host = url.hostname(); !host.empty()) options.host = host;
  if (const std::string port = url.port(); !port.empty()) {
    // The range makes the cast to 16 bits lossless.
    const auto number = decimal(port, 1, 65535);
    if (!number) return invalid("port " + quoted(port) + " is not a number from 1 to 65535");
    options.port = static_cast<std::uint16_t>(*number);
  }

  std::vector<std::string_view> segments;
  std::string_view path = url.path;
  while (!path.empty()) {
    const auto slash = path.find('/');
    // Empty segments are skipped: "/3", "/3/" and "//3" each give the one segment "3", and "/"
    // gives none. The segments are views into url.path.
    if (slash != 0) segments.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  if (segments.size() > 1) {
    return invalid("path " + quoted(url.path) +
                   " has more than one segment (only a database number may follow the host)");
  }
  if (segments.size() == 1) {
    const auto database = databaseNumber(segments[0]);
    if (!database) return badDatabase(segments[0]);
    options.database = *database;
  }
  if (auto failure = applyParameters(url.rawQuery, !segments.empty(), options)) return *failure;
  return RedisOptions(std::move(options));
}

}  // namespace

Result<RedisOptions> redisOptionsFromUrl(const urls::Url& url) {
  const std::string& scheme = url.scheme;
  if (scheme != "redis" && scheme != "rediss" && scheme != "unix" && scheme != "redis-sentinel") {
    return invalid("unsupported scheme " + quoted(scheme) + " (use redis, rediss, unix or redis-sentinel)");
  }
  if (!url.opaque.empty()) return invalid("expected \"//\" after \"" + scheme + ":\"");
  // Leaves before the credentials are read, as SentinelOptions has no place for them.
  if (scheme == "redis-sentinel") return sentinelOptions(url);

  ConnectOptions options;
  if (url.password) options.password = *url.password;
  // A user name without a password is dropped, since no AUTH is sent without a password.
  if (!options.password.empty()) options.username = url.username;
  if (scheme == "unix") return unixOptions(url, std::move(options));
  return tcpOptions(url, std::move(options));
}

Result<RedisOptions> parseRedisUrl(std::string_view url) {
  const urls::ParseResult parsed = urls::parse(url);
  if (!parsed.url) return Error::local(urls::invalidUrl("the Redis URL", parsed.error));
  return redisOptionsFromUrl(*parsed.url);
}

}  // namespace corvane::redis
