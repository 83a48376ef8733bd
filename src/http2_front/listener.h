#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "errors/error.h"

namespace corvane::http2_front {

// A TCP socket bound and listening, not yet served. Owns its descriptor
// until it is closed or handed over with release().
class Listener {
 public:
  // Listens for TCP on `host` (a numeric IPv4 or IPv6 address) at `port`;
  // port 0 lets the system choose one. The error names the address and the
  // reason ("listen tcp 0.0.0.0:3000: Address already in use").
  static Result<Listener> listen(const std::string& host, uint16_t port);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The port actually bound, read back from the socket (so port 0 shows the
  // one the system chose).
  uint16_t port() const { return port_; }
  // "host:port" with the bound port.
  std::string address() const;
  int fd() const { return fd_; }
  bool isIpv6() const { return ipv6_; }

  // Gives the descriptor to the caller, who then owns it.
  int release();

 private:
  Listener(int fd, std::string host, uint16_t port, bool ipv6)
      : fd_(fd), host_(std::move(host)), port_(port), ipv6_(ipv6) {}

  int fd_ = -1;
  std::string host_;
  uint16_t port_ = 0;
  bool ipv6_ = false;
};

}  // namespace corvane::http2_front
