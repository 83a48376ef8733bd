#include "redis/connection.h"

#include <hiredis/hiredis.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <type_traits>

#include "net/resolution.h"

namespace corvane::redis::detail {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using LocalSocket = asio::local::stream_protocol::socket;
using boost::system::error_code;

// How often a wait looks whether the caller's context was cancelled.
constexpr auto kCancelCheck = std::chrono::milliseconds(50);
constexpr std::size_t kReadChunk = 16 * 1024;

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// An error's text the way logs show them: "connection refused".
std::string describe(const error_code& error) {
  if (error == asio::error::eof || error == ssl::error::stream_truncated) return "connection closed by the server";
  std::string text = error.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

template <typename F>
void visitStream(auto& stream, F&& action) {
  std::visit(
      [&](auto& s) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) action(s);
      },
      stream);
}

}  // namespace

std::string Endpoint::address() const {
  if (local) return path;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string Endpoint::described() const { return local ? "unix socket " + path : address(); }

Result<std::shared_ptr<ssl::context>> makeTlsContext(const std::string& caFile) {
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_verify_mode(ssl::verify_peer);
    error_code error;
    context->set_default_verify_paths(error);
    if (error) return Error::local("tls: loading the system's trusted certificates: " + describe(error));
    if (!caFile.empty()) {
      const std::string loading = "tls: loading trusted certificates from " + quoted(caFile) + ": ";
      if (std::FILE* file = std::fopen(caFile.c_str(), "r"); file != nullptr) {
        std::fclose(file);
      } else {
        return Error::local(loading + describe(error_code(errno, boost::system::system_category())));
      }
      ERR_clear_error();
      if (SSL_CTX_load_verify_locations(context->native_handle(), caFile.c_str(), nullptr) != 1) {
        const char* reason = ERR_reason_error_string(ERR_peek_last_error());
        ERR_clear_error();
        return Error::local(loading + (reason != nullptr ? reason : "not a PEM file of certificates"));
      }
    }
    return context;
  } catch (const std::exception& e) {
    return Error::local(std::string("tls: ") + e.what());
  }
}

std::string contextError(const CallContext& ctx) {
  const auto deadline = ctx.deadline();
  return deadline && CallContext::Clock::now() >= *deadline ? "the call's deadline passed" : "the call was cancelled";
}

Limit::Limit(const CallContext& ctx, std::chrono::milliseconds timeout, std::string timeoutReason)
    : ctx_(ctx), timeoutReason_(std::move(timeoutReason)) {
  const auto now = Clock::now();
  at_ = now + timeout;
  if (const auto deadline = ctx.deadline()) {
    const auto systemNow = CallContext::Clock::now();
    if (*deadline <= systemNow) {
      at_ = now;
      callersDeadline_ = true;
    } else if (*deadline - systemNow <= timeout) {
      at_ = now + std::chrono::duration_cast<Clock::duration>(*deadline - systemNow);
      callersDeadline_ = true;
    }
  }
}

Limit::Limit(const CallContext& ctx) : ctx_(ctx), at_(Clock::time_point::max()) {
  if (const auto deadline = ctx.deadline()) {
    const auto systemNow = CallContext::Clock::now();
    const auto now = Clock::now();
    at_ = *deadline <= systemNow ? now : now + std::chrono::duration_cast<Clock::duration>(*deadline - systemNow);
    callersDeadline_ = true;
  }
}

std::optional<std::string> Limit::exceeded() const {
  if (ctx_.done()) return contextError(ctx_);
  if (Clock::now() >= at_) return callersDeadline_ ? std::string("the call's deadline passed") : timeoutReason_;
  return std::nullopt;
}

Limit::Clock::time_point Limit::nextCheck() const { return std::min(at_, Clock::now() + kCancelCheck); }

Connection::Connection(const Endpoint& endpoint, const Timeouts& timeouts)
    : endpoint_(endpoint), timeouts_(timeouts), input_(kReadChunk) {}

Connection::~Connection() {
  error_code ignored;
  visitStream(stream_, [&](auto& s) { s.lowest_layer().close(ignored); });
}

Result<std::unique_ptr<Connection>> Connection::dial(const Endpoint& endpoint, const Timeouts& timeouts,
                                                     const std::shared_ptr<ssl::context>& tls, const CallContext& ctx) {
  try {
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
  if (auto reason = limit.exceeded()) return failure("connect to", *reason);
  if (endpoint_.local) {
    auto& socket = stream_.emplace<LocalSocket>(io_);
    bool finished = false;
    error_code error;
    socket.async_connect(asio::local::stream_protocol::endpoint(endpoint_.path), [&](const error_code& e) {
      error = e;
      finished = true;
    });
    if (auto reason = await(finished, limit)) return failure("connect to", *reason);
    if (error) return failure("connect to", describe(error));
    return std::nullopt;
  }
  if (!endpoint_.tls) return connectTcp(stream_.emplace<tcp::socket>(io_), limit);

  if (!tls) return failure("connect to", "no TLS settings");
  tls_ = tls;
  auto& stream = stream_.emplace<TlsStream>(io_, *tls_);
  if (auto failed = connectTcp(stream.next_layer(), limit)) return failed;
  return handshake(stream, limit);
}

std::optional<Error> Connection::connectTcp(tcp::socket& socket, const Limit& limit) {
  std::vector<tcp::endpoint> endpoints;
  error_code notAnAddress;
  const auto address = asio::ip::make_address(endpoint_.host, notAnAddress);
  if (!notAnAddress) {
    endpoints.emplace_back(address, static_cast<unsigned short>(std::stoul(endpoint_.port)));
  } else {
    const auto resolution = net::Resolution::start(endpoint_.host, endpoint_.port);
    for (;;) {
      if (auto reason = limit.exceeded()) return failure("connect to", *reason);
      if (resolution->waitUntil(limit.nextCheck())) break;
    }
    if (resolution->error()) {
      return failure("connect to", "resolving " + endpoint_.host + ": " + describe(resolution->error()));
    }
    endpoints = resolution->endpoints();
  }

  bool finished = false;
  error_code error;
  asio::async_connect(socket, endpoints, [&](const error_code& e, const tcp::endpoint&) {
    error = e;
    finished = true;
  });
  if (auto reason = await(finished, limit)) return failure("connect to", *reason);
  if (error) return failure("connect to", describe(error));
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  return std::nullopt;
}

std::optional<Error> Connection::handshake(TlsStream& stream, const Limit& limit) {
  const auto fail = [&](const std::string& reason) {
    close();
    return Error::local("tls handshake with " + endpoint_.address() + ": " + reason);
  };

  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const std::string& host = endpoint_.host;
  error_code notAnAddress;
  asio::ip::make_address(host, notAnAddress);
  if (!notAnAddress) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return fail("cannot verify the certificate for " + host);
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1 ||
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) != 1) {
      return fail("cannot verify the certificate for " + host);
    }
  }

  bool finished = false;
  error_code error;
  stream.async_handshake(ssl::stream_base::client, [&](const error_code& e) {
    error = e;
    finished = true;
  });
  if (auto reason = await(finished, limit)) return fail(*reason);
  if (error) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK)
      return fail(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified));
    return fail(describe(error));
  }
  return std::nullopt;
}

Result<Reply> Connection::roundTrip(const std::vector<std::string>& args, const CallContext& ctx) {
  if (auto failed = send(args, ctx)) return *failed;
  return read(Limit(ctx, timeouts_.read));
}

std::optional<Error> Connection::send(const std::vector<std::string>& args, const CallContext& ctx) {
  if (broken_) return failure("write to", "connection closed after an earlier failure");
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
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
  const Limit limit(ctx, timeouts_.write);
  if (auto reason = limit.exceeded()) return failure("write to", *reason);
  bool finished = false;
  error_code error;
  visitStream(stream_, [&](auto& s) {
    asio::async_write(s, asio::buffer(bytes), [&](const error_code& e, std::size_t) {
      error = e;
      finished = true;
    });
  });
  if (auto reason = await(finished, limit)) return failure("write to", *reason);
  if (error) {
    close();
    return failure("write to", describe(error));
  }
  return std::nullopt;
}

Result<Reply> Connection::read(const Limit& limit) {
  for (;;) {
    std::optional<Reply> reply;
    if (!reader_.next(reply)) {
      const std::string reason = "protocol error: " + reader_.error();
      close();
      return failure("read from", reason);
    }
    if (reply) return std::move(*reply);

    bool finished = false;
    error_code error;
    std::size_t got = 0;
    visitStream(stream_, [&](auto& s) {
      s.async_read_some(asio::buffer(input_), [&](const error_code& e, std::size_t n) {
        error = e;
        got = n;
        finished = true;
      });
    });
    if (auto reason = await(finished, limit)) return failure("read from", *reason);
    if (error) {
      close();
      return failure("read from", describe(error));
    }
    if (!reader_.feed(std::string_view(input_.data(), got))) {
      const std::string reason = "protocol error: " + reader_.error();
      close();
      return failure("read from", reason);
    }
  }
}

bool Connection::stillOpen() {
  if (broken_) return false;
  if (reader_.hasUnread()) return false;  // bytes nobody asked for
  int fd = -1;
  visitStream(stream_, [&](auto& s) { fd = s.lowest_layer().native_handle(); });
  if (fd < 0) return false;
  if (auto* stream = std::get_if<TlsStream>(&stream_); stream != nullptr && SSL_pending(stream->native_handle()) > 0) {
    return false;
  }
  pollfd check{fd, POLLIN, 0};
  // Readable while idle means closed by the server, or unasked data: either
  // way the connection cannot carry the next command.
  return ::poll(&check, 1, 0) == 0;
}

std::optional<std::string> Connection::await(const bool& finished, const Limit& limit) {
  while (!finished) {
    if (auto reason = interrupted_ ? std::optional<std::string>("interrupted") : limit.exceeded()) {
      close();
      return reason;
    }
    io_.restart();
    io_.run_one_until(limit.nextCheck());
  }
  return std::nullopt;
}

void Connection::close() {
  broken_ = true;
  error_code ignored;
  visitStream(stream_, [&](auto& s) { s.lowest_layer().close(ignored); });
  // Lets the operations that closing aborted end, so that none outlives its caller.
  io_.restart();
  io_.run();
}

Error Connection::failure(std::string_view what, const std::string& reason) {
  return Error::local("cannot " + std::string(what) + " " + endpoint_.described() + ": " + reason);
}

}  // namespace corvane::redis::detail
