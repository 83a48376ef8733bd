#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "peer_call/call_context.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "redis/client_stats.h"
#include "redis/options.h"
#include "redis/reply.h"

namespace corvane::redis {

// Settings of a client that do not come from its URL.
struct ClientOptions {
  // A PEM file of certificate authorities trusted for "rediss" URLs in
  // addition to the system's trust store; empty for the system's store only.
  std::string tlsCaFile{};
  // Where the client counts its connection pool (connections in use, waits
  // for a free one, waits that ran out) and, through sentinels, its master
  // switches; nothing is counted when null. Must outlive the client.
  ClientStats* stats = nullptr;
  // Where a client through sentinels logs master switches and lost sentinels
  // (component "redis"); nothing is logged when null. Must outlive the client.
  const logging::Logger* logger = nullptr;
  // Whether a client through sentinels follows their +switch-master events
  // (see makeRedisClient). Off, it learns of a failover only when the old
  // master breaks its connections or answers READONLY, as a client that
  // does not follow them would; for comparisons.
  bool followSentinelEvents = true;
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
// A client through sentinels asks the sentinel for the master's address when
// it opens its first connection, and checks with ROLE that the server is a
// master. It follows the +switch-master events of that sentinel and of the
// others it knows (SENTINEL SENTINELS), subscribing again after a back-off
// when a sentinel's connection drops. When an event names a new master,
// every connection to another server is closed at once: idle ones are
// closed, and those in use are retired, which interrupts their command under
// way and refuses unsent any later one, so that no command reaches the old
// master once the event was handled; the switch is logged once at info
// ("Redis master switched") and counted. New connections then go to the new
// master. A command refused unsent is sent again on a connection to the new
// master; a PUBLISH interrupted after it was sent is sent again as well (an
// announcement received twice is harmless, one lost is not); any other
// command interrupted so fails.
//
// When the master cannot be reached or is no master, the sentinel is asked
// again (a switch found so, its events missed, is handled as one reported by
// an event). When a connection fails, or the master answers READONLY because
// it became a replica, the idle connections are dropped so that the next
// ones are opened through the sentinel again; a command refused with
// READONLY is sent once more on such a new connection.
Result<std::unique_ptr<RedisClient>> makeRedisClient(const RedisOptions& options,
                                                     const ClientOptions& clientOptions = {});

}  // namespace corvane::redis
