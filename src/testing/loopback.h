#pragma once

#include <cstdint>
#include <string>

// TCP ports and connections on the loopback interface, for tests and
// benchmarks that need a peer that refuses, a peer that never answers, or a
// connection from a chosen loopback address.
namespace corvane::testing {

// A port that was free on 127.0.0.1 a moment ago. Another program may take it
// before it is used; prefer an object below where the port must stay ours.
std::uint16_t freePort();

// A socket bound to a port on 127.0.0.1, held while the object lives.
class LoopbackPort {
 public:
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  ~LoopbackPort();

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 protected:
  // Listens with the given backlog when it is set.
  explicit LoopbackPort(int backlog);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Bound and never listening: every connection to it is refused, and no other
// program can take the port while the object lives.
class RefusingPort : public LoopbackPort {
 public:
  RefusingPort() : LoopbackPort(-1) {}
};

// Listening and never accepting: connections are made by the kernel (up to
// the backlog) and then nothing is ever read or written. With a backlog of 0
// and one connection made, the next connect neither succeeds nor fails.
class SilentListener : public LoopbackPort {
 public:
  explicit SilentListener(int backlog = 16) : LoopbackPort(backlog) {}
};

struct LoopbackConnectOptions {
  std::string source;      // the local address to connect from; any when empty
  int receiveBuffer = 0;   // SO_RCVBUF in bytes when not 0
};

// A connected, blocking TCP socket to 127.0.0.1:port; throws
// std::runtime_error naming the step and the reason when it cannot connect.
int connectToLoopback(std::uint16_t port, const LoopbackConnectOptions& options = {});

}  // namespace corvane::testing
