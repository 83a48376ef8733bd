#pragma once

// A bounded set of connections shared by concurrent callers, each of whom
// holds one connection at a time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "peer_call/call_context.h"
#include "errors/error.h"
#include "redis/client_stats.h"
#include "redis/connection.h"

namespace corvane::redis::detail {

class Pool {
 public:
  // Opens a new connection, ready for commands.
  using Dialer = std::function<Result<std::unique_ptr<Connection>>(const CallContext&)>;

  // `stats`, when not null, counts the connections in use, the callers
  // who found none free and those whose wait for one ran out; it must
  // outlive the pool.
  Pool(std::size_t size, std::chrono::milliseconds timeout, Dialer dialer, ClientStats* stats = nullptr);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection that is still open, else a new one when fewer than
  // `size` are open, else the first one given back, waiting at most the
  // pool's time-out and the context's deadline.
  Result<std::unique_ptr<Connection>> take(const CallContext& ctx);
  // Keeps a connection for the next caller, unless it broke or was opened
  // before the last dropIdle().
  void giveBack(std::unique_ptr<Connection> connection);
  // Closes the idle connections and has those now in use closed when given
  // back, so that the next callers open new ones.
  void dropIdle();
  // From now on only connections to `server` are used: the idle ones to
  // other servers are closed, and those in use are retired (their command
  // under way interrupted, any later one refused unsent; see
  // Connection::retire) and closed when given back; so is a connection to
  // another server whose dial was under way. Returns once none of them is
  // writing any more.
  void keepOnly(const Endpoint& server);

 private:
  // Whether a connection may carry commands: not retired, and to the one
  // server named by keepOnly() if any. Requires mutex_.
  bool usable(const Connection& connection) const;

  const std::size_t size_;
  const std::chrono::milliseconds timeout_;
  const Dialer dialer_;
  ClientStats* const stats_;

  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;  // the most recently used last
  std::set<Connection*> inUse_;                    // taken and not given back
  std::optional<Endpoint> only_;                   // the one server to use, once keepOnly() named it
  std::size_t open_ = 0;                           // idle and in use
  std::uint64_t generation_ = 0;
};

// A connection taken from a pool, given back when the lease ends.
class Lease {
 public:
  Lease(Pool& pool, std::unique_ptr<Connection> connection) : pool_(pool), connection_(std::move(connection)) {}
  ~Lease() { pool_.giveBack(std::move(connection_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Connection* operator->() const { return connection_.get(); }

 private:
  Pool& pool_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace corvane::redis::detail
