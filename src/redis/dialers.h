#pragma once

// How new connections reach their server: directly (authenticated and on the
// URL's database), or through a sentinel to the master it names (checked with
// ROLE to be a master).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "context/call_context.h"
#include "errors/error.h"
#include "redis/client.h"
#include "redis/connection.h"
#include "redis/options.h"
#include "redis/reply.h"

namespace corvane::redis::detail {

// Opens a new connection, ready for commands.
using Dialer = std::function<Result<std::unique_ptr<Connection>>(const CallContext&)>;

// The dialer for the server or sentinel the options name. Fails only when
// the TLS settings cannot be loaded or the sentinel's address is not of the
// form host, host:port or [host]:port.
Result<Dialer> makeDialer(const RedisOptions& options, const ClientOptions& clientOptions);

// A short picture of a reply for error texts: `string "..."`, `integer 3`, ...
std::string summary(const Reply& reply);
std::string quoted(std::string_view text);

}  // namespace corvane::redis::detail
