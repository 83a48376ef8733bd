#pragma once

// One connection to a Redis server: the transport (TCP, TLS over TCP, or a
// unix socket) and the RESP encoding of commands and replies. Used by one
// caller at a time; the caller's thread runs its I/O.

#include <boost/asio/ssl/context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer_call/call_context.h"
#include "errors/error.h"
#include "net_client/client_stream.h"
#include "net_client/deadline.h"
#include "redis/reply.h"
#include "redis/reply_reader.h"

namespace corvane::redis::detail {

// Where a connection goes.
struct Endpoint {
  bool local = false;  // a unix socket rather than TCP
  std::string host{};  // TCP: name or address, without IPv6 brackets
  std::string port{};  // TCP: decimal
  std::string path{};  // unix socket
  bool tls = false;

  // "host:port", "[v6]:port", or the socket's path.
  std::string address() const;
  // How failures name it: the address, or "unix socket <path>".
  std::string described() const;

  bool operator==(const Endpoint&) const = default;
};

struct Timeouts {
  std::chrono::milliseconds dial = std::chrono::seconds(5);
  std::chrono::milliseconds read = std::chrono::seconds(5);
  std::chrono::milliseconds write = std::chrono::seconds(5);
};

// The TLS client settings of "rediss" connections: TLS 1.2 or later, the
// certificate chain verified against the system's trust store and `caFile`.
Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(const std::string& caFile);

// Why a call whose context is done stops: "the call's deadline passed" or
// "the call was cancelled".
std::string contextError(const CallContext& ctx);

// How long one step of a call may take: until the caller's deadline or the
// step's own time-out, whichever comes first; and not after the caller's
// context is cancelled. exceeded() says "the call's deadline passed" when the
// caller's deadline came first, the context's reason when it is done, and
// `timeoutReason` when the step's own time-out has passed.
class Limit : public netclient::Deadline {
 public:
  Limit(const CallContext& ctx, std::chrono::milliseconds timeout, std::string timeoutReason = "timed out");
  // A step with no time-out of its own: only the caller's deadline and
  // cancellation end it.
  explicit Limit(const CallContext& ctx);

 private:
  void boundBy(const CallContext& ctx);
};

class Connection {
 public:
  // Connects (and makes the TLS handshake when the endpoint asks for it)
  // within `timeouts.dial` and the context's deadline. `tls` is needed for a
  // TLS endpoint.
  static Result<std::unique_ptr<Connection>> dial(const Endpoint& endpoint, const Timeouts& timeouts,
                                                  const std::shared_ptr<boost::asio::ssl::context>& tls,
                                                  const CallContext& ctx);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and reads its reply. An error reply of the server is a
  // Reply of type Error; a failure of the connection is an Error, after which
  // the connection is broken.
  Result<Reply> roundTrip(const std::vector<std::string>& args, const CallContext& ctx);

  // The halves of a round trip, for connections whose replies do not follow
  // their commands one to one (a subscription). send writes one command;
  // receive reads the next reply, waiting at most `timeout` when one is given
  // and else as long as the context allows. Failures are those of roundTrip.
  std::optional<Error> send(const std::vector<std::string>& args, const CallContext& ctx);
  Result<Reply> receive(const CallContext& ctx, std::optional<std::chrono::milliseconds> timeout);

  // Ends the wait for I/O under way in another thread, and every later one,
  // within moments with the failure "interrupted", after which the
  // connection is broken. Safe from any thread while the connection exists.
  void interrupt() { stream_.interrupt(); }

  // Retires the connection because its server is no longer the one to use:
  // every later send() fails at once without writing a byte, and the I/O
  // under way is interrupted. Returns once no send() is under way, so that
  // nothing at all is written after it returned. Safe from any thread while
  // the connection exists.
  void retire();
  bool retired() const { return retired_; }
  // Whether the last send() was refused because the connection was retired
  // (nothing of that command was written).
  bool refusedAsRetired() const { return refusedAsRetired_; }

  // Bounds the bytes of one reply (and of a reply still coming): a longer
  // one fails the read as a protocol error. Unbounded unless set; for
  // connections to servers that answer only small replies.
  void limitReplyBytes(std::size_t bytes) { reader_.limitPendingBytes(bytes); }

  // Whether the connection failed or was closed by a time-out.
  bool broken() const { return stream_.closed(); }
  // For an idle connection: whether it can still be used, that is the server
  // has neither closed it nor sent anything unasked.
  bool stillOpen();

  const Endpoint& endpoint() const { return endpoint_; }

  // The pool's mark of when the connection was opened.
  std::uint64_t generation = 0;

 private:
  Connection(const Endpoint& endpoint, const Timeouts& timeouts);

  std::optional<Error> connect(const std::shared_ptr<boost::asio::ssl::context>& tls, const CallContext& ctx);
  std::optional<Error> write(const std::string& bytes, const CallContext& ctx);
  Result<Reply> read(const Limit& limit);

  // "cannot <what> <endpoint>: <reason>", as in "cannot connect to
  // 127.0.0.1:6379: connection refused".
  Error failure(std::string_view what, const std::string& reason);

  Endpoint endpoint_;
  Timeouts timeouts_;
  netclient::ClientStream stream_;
  ReplyReader reader_;
  std::vector<char> input_;

  std::mutex sending_;  // held while a command is checked and written
  std::atomic<bool> retired_ = false;
  bool refusedAsRetired_ = false;  // of the one caller using the connection
};

}  // namespace corvane::redis::detail
