#pragma once

// A client's connection to a server: TCP, TLS over TCP, or a unix socket,
// driven by the calling thread, every step of it bounded by a deadline.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "net_client/deadline.h"

namespace corvane::netclient {

// An error's text as logs show it: the system's text with a lower-case first
// letter ("connection refused"), and "connection closed by the server" for
// the end of the stream.
std::string describe(const boost::system::error_code& error);

// Why a step of a stream failed.
struct Failure {
  enum class Kind {
    Deadline,      // the deadline passed or its stop check fired: `reason` is the deadline's
    Interrupted,   // interrupt() was called: `reason` is "interrupted"
    Resolve,       // the host name could not be resolved: `error` says why
    Io,            // connecting, the TLS handshake, reading or writing failed: `error` says why
    Certificate,   // the server's certificate was refused: `reason` is "certificate verify failed: <why>"
    Unverifiable,  // the name to verify cannot be checked: `reason` says why (see expectPeer)
  };
  Kind kind = Kind::Io;
  std::string reason{};
  boost::system::error_code error{};

  // `reason`, or the description of `error` when there is no reason.
  std::string text() const { return reason.empty() ? describe(error) : reason; }
  bool operator==(const Failure&) const = default;
};

// One connection, used by one thread at a time (interrupt() aside). Each step
// runs until it is done or its deadline stops it; a step that fails closes
// the stream, which stays closed. Only a write whose deadline has passed
// before it starts fails without closing it: none of its bytes went out.
class ClientStream {
 public:
  ClientStream() = default;
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // TCP to `host` and `port`: an address with a port number is dialled as it
  // is; anything else is resolved first (on a thread of its own, so that the
  // deadline bounds the wait) and its addresses tried in turn. One deadline
  // bounds resolution and connect together. Sets TCP_NODELAY and keep-alive.
  std::optional<Failure> connect(const std::string& host, const std::string& port, const Deadline& deadline);
  // A unix socket at `path`.
  std::optional<Failure> connectLocal(const std::string& path, const Deadline& deadline);
  // Turns the TCP connection into a TLS one (as a client, with `context`,
  // which the stream keeps), the server's certificate checked for `peer`
  // (see expectPeer). Later reads and writes go through TLS.
  std::optional<Failure> handshake(std::shared_ptr<boost::asio::ssl::context> context, const std::string& peer,
                                   const Deadline& deadline);

  // Sends all of `bytes`.
  std::optional<Failure> write(std::string_view bytes, const Deadline& deadline);
  // Receives what comes next, at most `buffer.size()` bytes, and tells how
  // many in `received`.
  std::optional<Failure> readSome(std::span<char> buffer, std::size_t& received, const Deadline& deadline);

  // Ends the step under way in another thread, and every later one, within
  // moments with the failure Interrupted. Safe from any thread while the
  // stream exists.
  void interrupt() { interrupted_ = true; }
  void close();

  // Connected, and neither closed nor failed since.
  bool isOpen() const { return !closed_ && !std::holds_alternative<std::monostate>(stream_); }
  // Closed by close() or by a failed step.
  bool closed() const { return closed_; }
  bool tls() const { return std::holds_alternative<TlsStream>(stream_); }
  // For an idle stream: whether it can still carry a request, that is the
  // server has neither closed it nor sent anything unasked.
  bool stillOpen();

 private:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  using LocalSocket = boost::asio::local::stream_protocol::socket;
  using Stream = std::variant<std::monostate, boost::asio::ip::tcp::socket, TlsStream, LocalSocket>;

  // Runs the I/O until `finished` is set, the deadline passes or interrupt()
  // is called; in the latter cases the stream is closed and the reason given.
  std::optional<Failure> await(const bool& finished, const Deadline& deadline);
  // Why to stop now, if the stream must: interrupted, or the deadline.
  std::optional<Failure> stopping(const Deadline& deadline) const;
  // Closes the stream and gives the failure.
  Failure fail(Failure failure);

  std::shared_ptr<boost::asio::ssl::context> context_;  // outlives the stream that uses it
  boost::asio::io_context io_;
  Stream stream_;
  bool closed_ = false;
  std::atomic<bool> interrupted_ = false;
};

}  // namespace corvane::netclient
