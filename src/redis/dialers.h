#pragma once

// How new connections reach their server: directly (authenticated and on the
// URL's database), or through a sentinel to the master it names (checked with
// ROLE to be a master).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "peer_call/call_context.h"
#include "errors/error.h"
#include "redis/client.h"
#include "redis/connection.h"
#include "redis/master_route.h"
#include "redis/options.h"
#include "redis/reply.h"

namespace corvane::redis::detail {

// Opens a new connection, ready for commands.
using Dialer = std::function<Result<std::unique_ptr<Connection>>(const CallContext&)>;

// The dialer for the server or sentinel the options name. Fails only when
// the TLS settings cannot be loaded or the sentinel's address is not of the
// form host, host:port or [host]:port. Through a sentinel with a `route`,
// connections go to the master the route knows, and the sentinel is asked
// (and its answer told to the route) only when the route knows none or that
// one cannot be reached or is no longer a master; without a route the
// sentinel is asked for each connection.
Result<Dialer> makeDialer(const RedisOptions& options, const ClientOptions& clientOptions,
                          std::shared_ptr<MasterRoute> route = nullptr);

// The sentinel's address of the options, with its defaults (port 26379,
// host "localhost").
Result<Endpoint> sentinelEndpointOf(const SentinelOptions& options);

// A short picture of a reply for error texts: `string "..."`, `integer 3`, ...
std::string summary(const Reply& reply);
std::string quoted(std::string_view text);

}  // namespace corvane::redis::detail
