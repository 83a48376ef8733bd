/*
 * Carries Redis commands and replies over one TCP, TLS or unix-socket stream. dial() builds the
 * object and connects it under a single time limit; after that a command is encoded by hiredis and
 * written under the sending_ mutex, and read() feeds stream bytes to the reply reader until a
 * whole reply comes out. Waits are bounded by a Limit made from the call's context, so the
 * caller's deadline or cancellation can cut them short. retire() may run on another thread and
 * meets send() at that mutex.
 */
#include "redis/connection.h"

#include <hiredis/hiredis.h>

#include <exception>
#include <span>
#include <variant>

#include "net_client/host_port.h"
#include "net_client/tls.h"

namespace corvane::redis::detail {
namespace {

namespace ssl = boost::asio::ssl;

// The size of input_, and so the most that one stream read can bring; the reader pieces longer
// replies together.
constexpr std::size_t kReadChunk = 16 * 1024;

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::string Endpoint::address() const {
  if (local) return path;
  return netclient::joinHostPort(host, port);
}

std::string Endpoint::described() const { return local ? "unix socket " + path : address(); }

Result<std::shared_ptr<ssl::context>> makeTlsContext(const std::string& caFile) {
  try {
    auto made = netclient::makeClientContext({.caFile = caFile, .systemStore = true});
    if (const auto* failed = std::get_if<netclient::TrustFailure>(&made)) {
      if (failed->systemStore) return Error::local("tls: loading the system's trusted certificates: " + failed->reason);
      return Error::local("tls: loading trusted certificates from " + quoted(caFile) + ": " + failed->reason);
    }
    return std::get<std::shared_ptr<ssl::context>>(std::move(made));
  } catch (const std::exception& e) {
    return Error::local(std::string("tls: ") + e.what());
  }
}

std::string contextError(const CallContext& ctx) {
  const auto deadline = ctx.deadline();
  // A deadline that has been reached is the reason given even when the call was cancelled as well.
  return deadline && CallContext::Clock::now() >= *deadline ? "the call's deadline passed" : "the call was cancelled";
}

Limit::Limit(const CallContext& ctx, std::chrono::milliseconds timeout, std::string timeoutReason)
    : netclient::Deadline(timeout, std::move(timeoutReason)) {
  boundBy(ctx);
}

Limit::Limit(const CallContext& ctx) { boundBy(ctx); }

void Limit::boundBy(const CallContext& ctx) {
  if (const auto deadline = ctx.deadline()) {
    // The context's deadline and this limit are measured on their own clocks, so only the time
    // left is carried over: a deadline 300 ms ahead becomes now + 300 ms, and one already past
    // becomes now.
    const auto systemNow = CallContext::Clock::now();
    const auto now = Clock::now();
    notAfter(*deadline <= systemNow ? now : now + std::chrono::duration_cast<Clock::duration>(*deadline - systemNow),
             "the call's deadline passed");
  }
  // The lambda holds the context by reference, so a Limit must not outlive the context it was made
  // from.
  stopWhen([&ctx]() -> std::optional<std::string> {
    if (ctx.done()) return contextError(ctx);
    return std::nullopt;
  });
}

Connection::Connection(const Endpoint& endpoint, const Timeouts& timeouts)
    : endpoint_(endpoint), timeouts_(timeouts), input_(kReadChunk) {}

Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::dial(const Endpoint& endpoint, const Timeouts& timeouts,
                                                     const std::shared_ptr<ssl::context>& tls, const CallContext& ctx) {
  try {
    // The constructor is private, which rules out std::make_unique. An early return below destroys
    // the unfinished connection.
    std::unique_ptr<Connection> connection(new Connection(endpoint, timeouts));
    if (!connection->reader_.valid()) return Error::local("redis: out of memory");
    if (auto failed = connection->connect(tls, ctx)) return *failed;
    return connection;
  } catch (const std::exception& e) {
    return Error::local("cannot connect to " + endpoint.described() + ": " + e.what());
  }
}

std::optional<Error> Connection::connect(const std::shared_ptr<ssl::context>& tls, const CallContext& ctx) {
  // One limit for the whole of it: resolution, connect and handshake.
  const Limit limit(ctx, timeouts_.dial);
  // A call that is already cancelled or late ends here, before a name is resolved or a server
  // contacted.
  if (auto reason = limit.exceeded()) return failure("connect to", *reason);
  if (endpoint_.local) {
    if (auto failed = stream_.connectLocal(endpoint_.path, limit)) return failure("connect to", failed->text());
    return std::nullopt;
  }
  if (endpoint_.tls && !tls) return failure("connect to", "no TLS settings");
  if (auto failed = stream_.connect(endpoint_.host, endpoint_.port, limit)) {
    if (failed->kind == netclient::Failure::Kind::Resolve) {
      return failure("connect to", "resolving " + endpoint_.host + ": " + failed->text());
    }
    return failure("connect to", failed->text());
  }
  if (!endpoint_.tls) return std::nullopt;
  if (auto failed = stream_.handshake(tls, endpoint_.host, limit)) {
    return Error::local("tls handshake with " + endpoint_.address() + ": " + failed->text());
  }
  return std::nullopt;
}

Result<Reply> Connection::roundTrip(const std::vector<std::string>& args, const CallContext& ctx) {
  if (auto failed = send(args, ctx)) return *failed;
  // The read limit starts only once the command is written, so with 5 s for each half a round trip
  // can take close to 10 s unless the caller's deadline is nearer.
  return read(Limit(ctx, timeouts_.read));
}

void Connection::retire() {
  // The flag is set before the mutex is taken: a send() that locks it later sees the flag and
  // refuses, while interrupt() cuts short one that is already writing. Locking first would mean
  // waiting for that write to end by itself.
  retired_ = true;
  stream_.interrupt();
  const std::lock_guard waitForTheSendUnderWay(sending_);
}

std::optional<Error> Connection::send(const std::vector<std::string>& args, const CallContext& ctx) {
  const std::lock_guard lock(sending_);
  refusedAsRetired_ = retired_;
  if (refusedAsRetired_) return failure("write to", "the server is no longer the master");
  if (broken()) return failure("write to", "connection closed after an earlier failure");
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  // hiredis gets pointers with lengths, so arguments may contain zero bytes. The pointers lead
  // into `args`, which must stay unchanged until the command is formatted.
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), argv.data(), lengths.data());
  if (length < 0 || formatted == nullptr) return Error::local("redis: cannot encode the command: out of memory");
  const std::string bytes(formatted, static_cast<std::size_t>(length));
  redisFreeCommand(formatted);
  return write(bytes, ctx);
}

Result<Reply> Connection::receive(const CallContext& ctx, std::optional<std::chrono::milliseconds> timeout) {
  if (timeout) return read(Limit(ctx, *timeout));
  return read(Limit(ctx));
}

std::optional<Error> Connection::write(const std::string& bytes, const CallContext& ctx) {
  if (auto failed = stream_.write(bytes, Limit(ctx, timeouts_.write))) return failure("write to", failed->text());
  return std::nullopt;
}

Result<Reply> Connection::read(const Limit& limit) {
  // The reader is asked before the stream because one read may have brought several replies: if
  // two arrived together, the second call returns without touching the socket. A reply longer than
  // one chunk takes more turns, all under the same limit.
  for (;;) {
    std::optional<Reply> reply;
    if (!reader_.next(reply)) {
      const std::string reason = "protocol error: " + reader_.error();
      // After a protocol error nobody can tell where the next reply begins, so the stream is
      // closed and later sends are refused as broken.
      stream_.close();
      return failure("read from", reason);
    }
    if (reply) return std::move(*reply);

    std::size_t got = 0;
    if (auto failed = stream_.readSome(std::span<char>(input_), got, limit)) {
      return failure("read from", failed->text());
    }
    if (!reader_.feed(std::string_view(input_.data(), got))) {
      const std::string reason = "protocol error: " + reader_.error();
      stream_.close();
      return failure("read from", reason);
    }
  }
}

bool Connection::stillOpen() {
  if (broken()) return false;
  // Left in place, they would be taken for the reply to the next command.
  if (reader_.hasUnread()) return false;  // bytes nobody asked for
  return stream_.stillOpen();
}

Error Connection::failure(std::string_view what, const std::string& reason) {
  return Error::local("cannot " + std::string(what) + " " + endpoint_.described() + ": " + reason);
}

}  // namespace corvane::redis::detail
