#pragma once

// Peers and helpers of the client stream's tests: a TLS server and a plain
// peer on loopback, and the stream's outcomes as text.
#include "net_client/client_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_client/tls.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace corvane::netclient::stream_test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using corvane::testing::SilentListener;
using corvane::testing::TestCertificates;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How far past its deadline a step may end on a busy machine.
inline constexpr auto kLateness = 3s;
// A deadline no step of a working peer comes near.
inline Deadline ample() { return Deadline(30s, "timed out after 30s"); }

// A TLS server on a loopback address, run by a thread of its own: it makes
// the handshake with each client with its certificate, notes how that went,
// and then echoes what it reads, or never sends anything.
class TlsServer {
 public:
  enum class After { Echo, Silent };
  struct Session {
    bool handshook = false;
    std::string serverName;  // the server name indication the client sent
  };

  explicit TlsServer(const TestCertificates::ServerFiles& files, const std::string& address = "127.0.0.1",
                     After after = After::Echo)
      : context_(ssl::context::tls_server), acceptor_(io_), after_(after) {
    context_.use_certificate_chain_file(files.certificate);
    context_.use_private_key_file(files.key, ssl::context::pem);
    const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = std::to_string(acceptor_.local_endpoint().port());
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }

  const std::string& port() const { return port_; }

  // The first `count` sessions, once each has ended its handshake either way.
  std::vector<Session> sessions(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return sessions_.size() >= count; });
    return sessions_;
  }

 private:
  using Stream = ssl::stream<tcp::socket>;

  void accept() {
    acceptor_.async_accept([this](const error_code& error, tcp::socket socket) {
      if (error) return;
      auto stream = std::make_shared<Stream>(std::move(socket), context_);
      stream->async_handshake(ssl::stream_base::server, [this, stream](const error_code& failed) {
        Session session;
        session.handshook = !failed;
        if (const char* name = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name)) {
          session.serverName = name;
        }
        {
          std::lock_guard lock(mutex_);
          sessions_.push_back(session);
        }
        changed_.notify_all();
        if (failed) return;
        if (after_ == After::Echo) {
          echo(stream);
        } else {
          silent_.push_back(stream);
        }
      });
      accept();
    });
  }

  void echo(const std::shared_ptr<Stream>& stream) {
    auto buffer = std::make_shared<std::array<char, 4096>>();
    stream->async_read_some(asio::buffer(*buffer), [this, stream, buffer](const error_code& error, std::size_t n) {
      if (error) return;
      asio::async_write(*stream, asio::buffer(buffer->data(), n),
                        [this, stream, buffer](const error_code& failed, std::size_t) {
                          if (!failed) echo(stream);
                        });
    });
  }

  asio::io_context io_;
  ssl::context context_;
  tcp::acceptor acceptor_;
  After after_;
  std::string port_;
  std::vector<std::shared_ptr<Stream>> silent_;  // used by the server's thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Session> sessions_;
  std::thread thread_;
};

// A plain peer for the stream: a listener on 127.0.0.1 whose connections the
// test accepts and drives itself, without a thread (the kernel completes the
// client's connect before the test accepts it).
class PlainPeer {
 public:
  PlainPeer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  tcp::socket accept() { return acceptor_.accept(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

inline std::string readExactly(tcp::socket& socket, std::size_t size) {
  std::string bytes(size, '\0');
  asio::read(socket, asio::buffer(bytes));
  return bytes;
}

// Sends `text` and reads as many bytes back.
inline std::string echoed(ClientStream& stream, const std::string& text) {
  if (auto failed = stream.write(text, ample())) return "write failed: " + failed->text();
  std::string back;
  std::array<char, 1024> buffer{};
  while (back.size() < text.size()) {
    std::size_t got = 0;
    if (auto failed = stream.readSome(buffer, got, ample())) return "read failed: " + failed->text();
    back.append(buffer.data(), got);
  }
  return back;
}

inline std::shared_ptr<ssl::context> clientContext(const ClientTrust& trust) {
  auto made = makeClientContext(trust);
  if (const auto* failed = std::get_if<TrustFailure>(&made)) throw std::runtime_error(failed->reason);
  return std::get<std::shared_ptr<ssl::context>>(made);
}

inline std::string kindName(Failure::Kind kind) {
  switch (kind) {
    case Failure::Kind::Deadline: return "Deadline";
    case Failure::Kind::Interrupted: return "Interrupted";
    case Failure::Kind::Resolve: return "Resolve";
    case Failure::Kind::Io: return "Io";
    case Failure::Kind::Certificate: return "Certificate";
    case Failure::Kind::Unverifiable: return "Unverifiable";
  }
  return "?";
}

// A failure as "<kind>: <text>", or "(success)".
inline std::string outcome(const std::optional<Failure>& failure) {
  return failure ? kindName(failure->kind) + ": " + failure->text() : "(success)";
}

}  // namespace corvane::netclient::stream_test
