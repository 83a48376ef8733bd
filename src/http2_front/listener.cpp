/*
 * Turns a numeric address and a port into a listening TCP socket and keeps its descriptor.
 * listen() parses the address, then creates, binds and listens, and reads the bound port back
 * last; a step that fails after the socket exists closes it before returning the error. In a
 * Listener, -1 means no descriptor, and moving or release() leaves -1 behind so that two owners
 * never close the same one.
 */
#include "http2_front/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane::http2_front {

namespace {

std::string joinHostPort(const std::string& host, uint16_t port) {
  // A colon marks an IPv6 address, whose brackets keep the port apart: "::1" and 3000 give
  // "[::1]:3000".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

Result<Listener> Listener::listen(const std::string& host, uint16_t port) {
  const std::string where = "listen tcp " + joinHostPort(host, port) + ": ";
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool ipv6 = false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // inet_pton gives 1 only for a well-formed numeric address, so host names end in the error below
  // and are not looked up.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    ipv6 = true;
  } else {
    return Error::local(where + "not a numeric IP address");
  }

  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::local(where + std::strerror(errno));
  const int on = 1;
  // Like most servers: a restarted process may bind while old connections linger in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return Error::local(where + std::strerror(error));
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    const int error = errno;
    ::close(fd);
    return Error::local(where + std::strerror(error));
  }
  const uint16_t boundPort = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return Listener(fd, host, boundPort, ipv6);
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), host_(std::move(other.host_)), port_(other.port_), ipv6_(other.ipv6_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    host_ = std::move(other.host_);
    port_ = other.port_;
    ipv6_ = other.ipv6_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Listener::address() const { return joinHostPort(host_, port_); }

int Listener::release() { return std::exchange(fd_, -1); }

}  // namespace corvane::http2_front
