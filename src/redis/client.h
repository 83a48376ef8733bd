#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/call_context.h"
#include "errors/error.h"
#include "redis/options.h"
#include "redis/reply.h"

namespace corvane::metrics {
class ServerMetrics;
}  // namespace corvane::metrics

namespace corvane::redis {

// Settings of a client that do not come from its URL.
struct ClientOptions {
  // A PEM file of certificate authorities trusted for "rediss" URLs in
  // addition to the system's trust store; empty for the system's store only.
  std::string tlsCaFile{};
  // Where the client's connection pool is counted (connections in use,
  // waits for a free one, waits that ran out); nothing is counted when
  // null. Must outlive the client.
  metrics::ServerMetrics* metrics = nullptr;
};

// A Redis client, safe for any number of concurrent callers.
//
// Every call is bounded by the deadline of its context, and each step of it
// (waiting for a free connection, connecting, writing the command, reading
// the reply) also by the time-out of that step. A call whose context is done
// fails at once with "the call's deadline passed" or "the call was cancelled".
// A reply that is an error becomes an error whose text is the server's
// ("ERR unknown command ..."). Failed connections read like
// "cannot connect to 127.0.0.1:6379: connection refused",
// "cannot connect to unix socket /run/redis.sock: no such file or directory"
// or "cannot read from 127.0.0.1:6379: timed out".
class RedisClient {
 public:
  virtual ~RedisClient() = default;

  // PING; the server must answer PONG.
  virtual Status ping(const CallContext& ctx) = 0;
  // PUBLISH of `message` on `channel`, both sent byte for byte. How many
  // subscribers received it does not matter.
  virtual Status publish(const CallContext& ctx, std::string_view channel, std::string_view message) = 0;
  // The same PUBLISH, with the same errors, answering how many subscribers
  // received the message (PUBLISH's reply); -1 from a client that cannot
  // tell, which is what this default, built on publish(), answers.
  virtual Result<long long> publishCounted(const CallContext& ctx, std::string_view channel,
                                           std::string_view message) {
    Status published = publish(ctx, channel, message);
    if (!published.ok()) return published.error();
    return -1LL;
  }
  // Any command, given as its words; the server's reply unless it is an error.
  virtual Result<Reply> command(const CallContext& ctx, std::vector<std::string> args) = 0;
};

// Builds the client for a URL (see ConnectOptions and SentinelOptions) and
// proves it with one PING under `ctx`. The error is either the URL's (as
// parseRedisUrl gives it) or that of the PING.
Result<std::unique_ptr<RedisClient>> NewRedisClient(const CallContext& ctx, std::string_view url,
                                                    const ClientOptions& clientOptions = {});
// The same for options already read from a URL.
Result<std::unique_ptr<RedisClient>> NewRedisClient(const CallContext& ctx, const RedisOptions& options,
                                                    const ClientOptions& clientOptions = {});

// Builds the client without connecting: connections are opened by the first
// calls. Fails only when the TLS settings cannot be loaded or a sentinel's
// address is not of the form host, host:port or [host]:port.
//
// A client for one server keeps up to `poolSize` connections. A caller takes
// an idle one, or dials a new one when fewer are open, or else waits for one
// to be given back (at most `poolTimeout` and its deadline). Each new
// connection authenticates and selects its database first. A connection that
// failed, or that the server closed while it was idle, is dropped, and the
// next call dials again: the client carries on once the server is back.
//
// A client through a sentinel asks the sentinel for the master's address
// each time it opens a connection, and checks with ROLE that the server is a
// master. When a connection fails, or the master answers READONLY because it
// became a replica, the idle connections are dropped so that the next ones
// are opened through the sentinel again; a command refused with READONLY is
// sent once more on such a new connection.
Result<std::unique_ptr<RedisClient>> makeRedisClient(const RedisOptions& options,
                                                     const ClientOptions& clientOptions = {});

}  // namespace corvane::redis
