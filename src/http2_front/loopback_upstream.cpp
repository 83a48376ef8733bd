#include "http2_front/loopback_upstream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane::http2_front {

namespace {

// Closes a descriptor when it goes out of scope, unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Error systemError(const char* call) { return Error::local(std::string(call) + ": " + std::strerror(errno)); }

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Both ends of a new TCP connection on the loopback interface, non-blocking,
// without Nagle's delay. The listening socket lives only until its one
// connection is accepted; a connection that someone else made to it in the
// meantime is closed unused.
Result<std::pair<int, int>> loopbackConnection() {
  Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return systemError("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return systemError("bind");
  // Room in the queue for ours beside any that others may make meanwhile.
  if (::listen(listener.get(), 8) != 0) return systemError("listen");
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return systemError("getsockname");
  }

  Descriptor near(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (near.get() < 0) return systemError("socket");
  if (::connect(near.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return systemError("connect");
  }
  sockaddr_in nearAddress{};
  length = sizeof nearAddress;
  if (::getsockname(near.get(), reinterpret_cast<sockaddr*>(&nearAddress), &length) != 0) {
    return systemError("getsockname");
  }
  for (;;) {
    sockaddr_in peer{};
    length = sizeof peer;
    Descriptor far(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (far.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return systemError("accept");
    }
    if (!sameAddress(peer, nearAddress)) continue;  // not ours
    for (const int fd : {near.get(), far.get()}) {
      const int on = 1;
      if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return systemError("setsockopt");
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return systemError("fcntl");
    }
    return std::pair<int, int>(near.release(), far.release());
  }
}

}  // namespace

Result<int> LoopbackUpstream::connect() {
  // TCP rather than a unix socket pair: a unix socket tells its writer that
  // there is room (EPOLLOUT) each time the reader takes data, which would wake
  // one of the server's polling threads (gRPC's) for nothing on every answer
  // the front reads; TCP tells only a writer that found its buffer full. Both
  // ends are non-blocking: gRPC does not change the mode of the descriptor it
  // is given, and any of its polling threads may read it.
  auto connection = loopbackConnection();
  if (!connection.ok()) return connection.error();
  adopt_(connection->second);  // the server now owns that end
  return connection->first;
}

}  // namespace corvane::http2_front
