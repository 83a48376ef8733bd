/*
 * Runs one asynchronous Asio operation at a time to its end on the calling thread, so that a step
 * looks blocking and can still be stopped. A step starts its operation with a handler that sets a
 * local flag, then await pumps io_ until the flag is set or stopping gives a reason. Nearly every
 * failure goes through fail, which closes the stream and drains io_ while the locals that the
 * handlers refer to still exist. handshake needs a TCP connection already in stream_ and replaces
 * it by a TLS stream over the same socket.
 */
#include "net_client/client_stream.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "net_client/resolution.h"
#include "net_client/tls.h"

namespace corvane::netclient {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

template <typename Variant, typename F>
void visitStream(Variant& stream, F&& action) {
  // With no connection made yet the action is not called at all, so callers that need a result set
  // one beforehand. The type of s is a reference, which decay strips before the comparison.
  std::visit(
      [&](auto& s) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) action(s);
      },
      stream);
}

// The port as a number, when it is one from 0 to 65535.
std::optional<std::uint16_t> portNumber(const std::string& port) {
  std::uint16_t number = 0;
  const char* end = port.data() + port.size();
  const auto [stop, error] = std::from_chars(port.data(), end, number);
  // The whole text must be one number that fits: "70000" overflows, "80x" stops before the end and
  // "smtp" has no digits. For each of them connect turns to the resolver.
  if (port.empty() || error != std::errc() || stop != end) return std::nullopt;
  return number;
}

}  // namespace

std::string describe(const error_code& error) {
  // A TLS peer that drops the connection without its closing message gives stream_truncated, which
  // reads the same as a plain end.
  if (error == asio::error::eof || error == ssl::error::stream_truncated) return "connection closed by the server";
  std::string text = error.message();
  // "Connection refused" becomes "connection refused", while "RFS specific error" keeps its
  // capital because the second letter is one too.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

ClientStream::~ClientStream() {
  error_code ignored;
  // The overload taking an error code keeps the destructor from throwing. lowest_layer() reaches
  // the socket under TLS, so no TLS shutdown is exchanged.
  visitStream(stream_, [&](auto& s) { s.lowest_layer().close(ignored); });
}

std::optional<Failure> ClientStream::connect(const std::string& host, const std::string& port,
                                             const Deadline& deadline) {
  if (auto stop = stopping(deadline)) return fail(std::move(*stop));
  std::vector<tcp::endpoint> endpoints;
  error_code notAnAddress;
  const auto address = asio::ip::make_address(host, notAnAddress);
  if (const auto number = portNumber(port); !notAnAddress && number) {
    endpoints.emplace_back(address, *number);
  } else {
    const auto resolution = Resolution::start(host, port);
    for (;;) {
      if (auto stop = stopping(deadline)) return fail(std::move(*stop));
      // interrupt() only sets a flag and does not wake the resolution's waiter, so the wait is cut
      // into slices of at most 50 ms. Giving up here leaves the lookup running on its own thread.
      const auto soon = Deadline::Clock::now() + Deadline::kStopCheckInterval;
      if (resolution->waitUntil(std::min(deadline.nextCheck(), soon))) break;
    }
    if (resolution->error()) return fail(Failure{.kind = Failure::Kind::Resolve, .error = resolution->error()});
    endpoints = resolution->endpoints();
  }

  auto& socket = stream_.emplace<tcp::socket>(io_);
  bool finished = false;
  error_code error;
  asio::async_connect(socket, endpoints, [&](const error_code& e, const tcp::endpoint&) {
    error = e;
    finished = true;
  });
  // await has already closed the stream when it gives a failure, so this is returned without
  // another fail.
  if (auto failed = await(finished, deadline)) return failed;
  if (error) return fail(Failure{.kind = Failure::Kind::Io, .error = error});
  error_code ignored;
  // The connection is kept even when the system refuses either option.
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  return std::nullopt;
}

std::optional<Failure> ClientStream::connectLocal(const std::string& path, const Deadline& deadline) {
  if (auto stop = stopping(deadline)) return fail(std::move(*stop));
  auto& socket = stream_.emplace<LocalSocket>(io_);
  bool finished = false;
  error_code error;
  socket.async_connect(asio::local::stream_protocol::endpoint(path), [&](const error_code& e) {
    error = e;
    finished = true;
  });
  if (auto failed = await(finished, deadline)) return failed;
  if (error) return fail(Failure{.kind = Failure::Kind::Io, .error = error});
  return std::nullopt;
}

std::optional<Failure> ClientStream::handshake(std::shared_ptr<ssl::context> context, const std::string& peer,
                                               const Deadline& deadline) {
  // Null when nothing is connected, for a unix socket and for a stream that is TLS already. A
  // closed TCP socket stays in stream_, hence the look at closed_.
  auto* socket = std::get_if<tcp::socket>(&stream_);
  if (socket == nullptr || closed_) {
    return fail(Failure{.kind = Failure::Kind::Io, .error = asio::error::not_connected});
  }
  context_ = std::move(context);
  // The socket moves to a local first because emplace destroys what the variant holds before it
  // builds the new stream.
  tcp::socket plain = std::move(*socket);
  auto& stream = stream_.emplace<TlsStream>(std::move(plain), *context_);
  // Must come before the handshake, during which the certificate is checked.
  if (auto reason = expectPeer(stream.native_handle(), peer)) {
    return fail(Failure{.kind = Failure::Kind::Unverifiable, .reason = std::move(*reason)});
  }

  bool finished = false;
  error_code error;
  stream.async_handshake(ssl::stream_base::client, [&](const error_code& e) {
    error = e;
    finished = true;
  });
  if (auto failed = await(finished, deadline)) return failed;
  if (error) {
    // Tells a refused certificate from other handshake errors. The code is kept beside the reason,
    // but text() shows the reason.
    const long verified = SSL_get_verify_result(stream.native_handle());
    if (verified != X509_V_OK) {
      std::string reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
      return fail(Failure{.kind = Failure::Kind::Certificate, .reason = std::move(reason), .error = error});
    }
    return fail(Failure{.kind = Failure::Kind::Io, .error = error});
  }
  return std::nullopt;
}

std::optional<Failure> ClientStream::write(std::string_view bytes, const Deadline& deadline) {
  if (auto stop = stopping(deadline)) {
    // Nothing of the bytes went out: a passed deadline leaves the stream as
    // good as it was.
    if (stop->kind == Failure::Kind::Deadline) return stop;
    return fail(std::move(*stop));
  }
  bool finished = false;
  // Stays as it is when there is no connection, as the handler that overwrites it is then never
  // set up.
  error_code error = asio::error::not_connected;
  visitStream(stream_, [&](auto& s) {
    asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), [&](const error_code& e, std::size_t) {
      error = e;
      finished = true;
    });
  });
  if (std::holds_alternative<std::monostate>(stream_)) return fail(Failure{.kind = Failure::Kind::Io, .error = error});
  if (auto failed = await(finished, deadline)) return failed;
  if (error) return fail(Failure{.kind = Failure::Kind::Io, .error = error});
  return std::nullopt;
}

// The deadline is looked at only after the read has begun, and a handler does not run inside the
// call that starts it. A deadline already passed therefore closes the stream even if bytes were
// waiting.
std::optional<Failure> ClientStream::readSome(std::span<char> buffer, std::size_t& received,
                                              const Deadline& deadline) {
  received = 0;
  bool finished = false;
  error_code error = asio::error::not_connected;
  std::size_t got = 0;
  visitStream(stream_, [&](auto& s) {
    s.async_read_some(asio::buffer(buffer.data(), buffer.size()), [&](const error_code& e, std::size_t n) {
      error = e;
      got = n;
      finished = true;
    });
  });
  if (std::holds_alternative<std::monostate>(stream_)) return fail(Failure{.kind = Failure::Kind::Io, .error = error});
  if (auto failed = await(finished, deadline)) return failed;
  if (error) return fail(Failure{.kind = Failure::Kind::Io, .error = error});
  received = got;
  return std::nullopt;
}

void ClientStream::close() {
  // stream_ keeps its alternative, so tls() answers as before.
  closed_ = true;
  error_code ignored;
  visitStream(stream_, [&](auto& s) { s.lowest_layer().close(ignored); });
  // Lets the operations that closing aborted end, so that none outlives its caller.
  io_.restart();
  // Without the restart, an io_context that had run out of work would return at once and leave the
  // aborted handlers pending.
  io_.run();
}

bool ClientStream::stillOpen() {
  if (!isOpen()) return false;
  int fd = -1;
  visitStream(stream_, [&](auto& s) { fd = s.lowest_layer().native_handle(); });
  if (fd < 0) return false;
  // Bytes that TLS has already decrypted no longer show on the socket, so poll alone would miss
  // them.
  if (auto* stream = std::get_if<TlsStream>(&stream_); stream != nullptr && SSL_pending(stream->native_handle()) > 0) {
    return false;
  }
  pollfd check{fd, POLLIN, 0};
  // Readable while idle means closed by the server, or unasked data: either
  // way the stream cannot carry the next request.
  return ::poll(&check, 1, 0) == 0;
}

std::optional<Failure> ClientStream::stopping(const Deadline& deadline) const {
  // Looked at first, so an interrupted stream says so even when its deadline has passed as well.
  if (interrupted_) return Failure{.kind = Failure::Kind::Interrupted, .reason = "interrupted"};
  if (auto reason = deadline.exceeded()) return Failure{.kind = Failure::Kind::Deadline, .reason = std::move(*reason)};
  return std::nullopt;
}

std::optional<Failure> ClientStream::await(const bool& finished, const Deadline& deadline) {
  // The flag is tested before the deadline: an operation that has just finished counts, however
  // late.
  while (!finished) {
    if (auto stop = stopping(deadline)) return fail(std::move(*stop));
    // run_one_until leaves the context stopped once it runs out of work, and a stopped one would
    // run nothing on the next round.
    io_.restart();
    // Wakes often enough to notice interrupt().
    io_.run_one_until(std::min(deadline.nextCheck(), Deadline::Clock::now() + Deadline::kStopCheckInterval));
  }
  return std::nullopt;
}

Failure ClientStream::fail(Failure failure) {
  close();
  return failure;
}

}  // namespace corvane::netclient
