#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/error.h"
#include "urls/url.h"

namespace corvane::redis {

// How to reach one Redis server, read from a "redis", "rediss" or "unix" URL:
//
//   redis://[[user]:password@][host][:port][/db][?param=value&...]
//   rediss://...        the same over TLS
//   unix://[[user]:password@]/path/to/socket[?param=value&...]
//
// Query parameters (any other one is refused, and so is one given twice):
//   db             database number; the only way to name one for "unix", and
//                  refused together with a database in the path
//   dial_timeout   name resolution, connect and TLS handshake of one connection
//   read_timeout   reading one reply
//   write_timeout  writing one command
//   pool_timeout   waiting for a free connection when all are in use
//   pool_size      most connections open at once, 1 to 1000
// Durations are a positive whole number with the unit "ms", "s" or "m"
// ("250ms", "5s", "1m"); a bare number counts seconds.
// The caller's deadline, when it has one, bounds every step as well.
struct ConnectOptions {
  enum class Network { Tcp, Unix };

  Network network = Network::Tcp;
  // TLS 1.2 or later; the server's certificate chain is verified and it must
  // be issued for `host` (a DNS name or an IP address).
  bool tls = false;
  std::string host = "localhost";  // Tcp: the name or address, without IPv6 brackets
  std::uint16_t port = 6379;       // Tcp
  std::string socketPath{};        // Unix

  // Each new connection sends "AUTH username password" when both are given,
  // "AUTH password" when only the password is; nothing without a password.
  std::string username{};
  std::string password{};
  // Each new connection sends "SELECT database" unless it is 0.
  int database = 0;

  std::size_t poolSize = 10;
  std::chrono::milliseconds dialTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds readTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds poolTimeout = std::chrono::seconds(5);
};

// A master found through one sentinel, read from a URL
//   redis-sentinel://host[:port]/<master name>
// The master's name is the path after its leading "/"; the sentinel's address
// is the host part as written ("localhost" when empty, port 26379 when none is
// written). Nothing else of the URL is used: user information and query are
// ignored, and the master is used without password and with database 0.
struct SentinelOptions {
  std::string masterName{};
  std::string sentinelAddress{};  // the URL's host part as written
};

using RedisOptions = std::variant<ConnectOptions, SentinelOptions>;

// Reads a Redis URL. The error's text says what is wrong with the URL and
// never holds its password.
Result<RedisOptions> parseRedisUrl(std::string_view url);
// The same for a URL already parsed.
Result<RedisOptions> redisOptionsFromUrl(const urls::Url& url);

}  // namespace corvane::redis
