#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corvane::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// errno is turned into text first, since close may change it. A negative fd means there is nothing
// to close.
[[noreturn]] void fail(int fd, const std::string& step) {
  const std::string reason = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  throw std::runtime_error(step + ": " + reason);
}

// A socket bound to a free port on 127.0.0.1, listening when backlog >= 0.
int bindLoopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(fd, "socket");
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail(fd, "bind to 127.0.0.1");
  if (backlog >= 0 && ::listen(fd, backlog) != 0) fail(fd, "listen on 127.0.0.1");
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail(fd, "getsockname");
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// A backlog of -1 skips listen, so the port is only bound and then released.
std::uint16_t freePort() {
  std::uint16_t port = 0;
  ::close(bindLoopback(-1, port));
  return port;
}

LoopbackPort::LoopbackPort(int backlog) { fd_ = bindLoopback(backlog, port_); }

LoopbackPort::~LoopbackPort() { ::close(fd_); }

int connectToLoopback(std::uint16_t port, const LoopbackConnectOptions& options) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(fd, "socket");
  // Set before connect, because the window scale is settled in the TCP handshake and depends on
  // the buffer size.
  if (options.receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  if (!options.source.empty()) {
    // The port is chosen at connect, so that floods of connections from one
    // source are not limited by ports bound and not yet connected.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // sin_port stays 0, so only the source address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // inet_pton gives 0 for a malformed address without setting errno, so this case has its own
    // message instead of going through fail.
    if (::inet_pton(AF_INET, options.source.c_str(), &local.sin_addr) != 1) {
      ::close(fd);
      throw std::runtime_error("not an IPv4 address: " + options.source);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail(fd, "bind to " + options.source);
  }
  const sockaddr_in remote = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    fail(fd, "connect to 127.0.0.1:" + std::to_string(port));
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

}  // namespace corvane::testing
