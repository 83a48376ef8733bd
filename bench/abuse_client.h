#pragma once

// The abusive clients' tools: a TCP connection to the server, HTTP/2 frames
// and HPACK written by hand (literal fields, no Huffman coding), so that the
// clients can do what no client library would.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/http2_wire.h"
#include "testing/loopback.h"

namespace corvane::bench {

using std::chrono::milliseconds;

// ---- a client socket ----

// A TCP connection to the server on 127.0.0.1, non-blocking once connected.
class Socket {
 public:
  // From `source` (an address of the loopback network) when given; none when
  // the connection cannot be made.
  static std::unique_ptr<Socket> connect(int port, const std::string& source = {}) {
    int fd = -1;
    try {
      fd = testing::connectToLoopback(static_cast<std::uint16_t>(port), {.source = source});
    } catch (const std::runtime_error&) {
      return nullptr;
    }
    auto socket = std::unique_ptr<Socket>(new Socket(fd));
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return socket;
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends as much of `bytes` as the connection takes before `stop` is set;
  // gives how much that was.
  std::size_t send(std::string_view bytes, const std::atomic<bool>& stop) {
    std::size_t sent = 0;
    while (sent < bytes.size() && open_) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (stop.load()) break;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        open_ = false;
      }
    }
    return sent;
  }
  bool sendAll(std::string_view bytes, const std::atomic<bool>& stop) { return send(bytes, stop) == bytes.size(); }

  // Appends what has arrived to in(), waiting up to `wait` for the first
  // bytes; false once the server has closed the connection.
  bool receive(milliseconds wait) {
    if (!open_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        in_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) open_ = false;
      return open_;
    }
  }

  std::string& in() { return in_; }
  bool open() const { return open_; }

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_;
  bool open_ = true;
  std::string in_;
};

// ---- HTTP/2 by hand ----

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kAck = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint16_t kSettingsInitialWindowSize = 0x4;
constexpr std::size_t kMaxFramePayload = 16384;  // SETTINGS_MAX_FRAME_SIZE at its initial value
constexpr int64_t kInitialWindow = 65535;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using corvane::testing::Frame;
using corvane::testing::frame;
using corvane::testing::putUint32;
using corvane::testing::readUint32;
using corvane::testing::settingsFrame;

// A header block as a HEADERS frame and as many CONTINUATION frames as it
// needs; `endHeaders` false leaves the block unfinished.
inline std::string headerFrames(uint32_t stream, std::string_view block, bool endHeaders = true) {
  std::string out;
  std::size_t at = 0;
  do {
    const std::string_view piece = block.substr(at, kMaxFramePayload);
    const bool first = at == 0;
    at += piece.size();
    const bool last = at >= block.size();
    out += frame(first ? kHeaders : kContinuation, last && endHeaders ? kEndHeaders : 0, stream, piece);
  } while (at < block.size());
  return out;
}

// Takes the next whole frame off the front of `in`.
inline std::optional<Frame> takeFrame(std::string& in) {
  if (in.size() < 9) return std::nullopt;
  const std::size_t length = (std::size_t{static_cast<unsigned char>(in[0])} << 16) |
                             (std::size_t{static_cast<unsigned char>(in[1])} << 8) | static_cast<unsigned char>(in[2]);
  if (in.size() < 9 + length) return std::nullopt;
  Frame f{static_cast<uint8_t>(in[3]), static_cast<uint8_t>(in[4]), readUint32(in, 5) & 0x7fffffffu,
          in.substr(9, length)};
  in.erase(0, 9 + length);
  return f;
}

// An HTTP/2 connection with prior knowledge: the preface and SETTINGS sent.
inline std::unique_ptr<Socket> startHttp2(int port, const std::atomic<bool>& stop,
                                          const std::vector<std::pair<uint16_t, uint32_t>>& settings = {},
                                          const std::string& source = {}) {
  auto socket = Socket::connect(port, source);
  if (!socket || !socket->sendAll(std::string(kPreface) + settingsFrame(settings), stop)) return nullptr;
  return socket;
}

// Reads what has arrived (waiting up to `wait`), acknowledges the server's
// SETTINGS and hands every frame to `onFrame`; false once the server has
// closed the connection.
inline bool readFrames(Socket& socket, milliseconds wait, const std::atomic<bool>& stop,
                       const std::function<void(const Frame&)>& onFrame = {}) {
  const bool open = socket.receive(wait);
  while (std::optional<Frame> f = takeFrame(socket.in())) {
    if (f->type == kSettings && (f->flags & kAck) == 0) socket.sendAll(frame(kSettings, kAck, 0, ""), stop);
    if (onFrame) onFrame(*f);
  }
  return open;
}

// ---- HPACK by hand ----

// An integer with an N-bit prefix; `high` holds the bits above the prefix.
inline void hpackInteger(std::string& out, uint8_t high, int prefixBits, std::size_t value) {
  const std::size_t max = (std::size_t{1} << prefixBits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(high | value));
    return;
  }
  out.push_back(static_cast<char>(high | max));
  for (value -= max; value >= 128; value /= 128) out.push_back(static_cast<char>(0x80 | (value % 128)));
  out.push_back(static_cast<char>(value));
}

inline void hpackString(std::string& out, std::string_view text) {
  hpackInteger(out, 0x00, 7, text.size());  // no Huffman coding
  out.append(text);
}

// A literal field with a literal name, without indexing: it leaves the
// dynamic table as it is.
inline void literalField(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(0x00);
  hpackString(out, name);
  hpackString(out, value);
}

// The request headers of a gRPC call to `path`.
inline std::string grpcRequestBlock(std::string_view path) {
  std::string block;
  literalField(block, ":method", "POST");
  literalField(block, ":scheme", "http");
  literalField(block, ":authority", "bench");
  literalField(block, ":path", path);
  literalField(block, "content-type", "application/grpc");
  literalField(block, "te", "trailers");
  return block;
}

// The five bytes before a gRPC message: not compressed, and its length.
inline std::string grpcMessagePrefix(uint32_t length) {
  std::string prefix(1, '\0');
  putUint32(prefix, length);
  return prefix;
}

// ---- streams that hold request bytes ----

// One connection's streams, each sending the start of a gRPC message of
// `announced` bytes as far as the server's windows allow, up to `holding`
// bytes (the 5-byte prefix included), and never the rest: the calls stay
// unfinished for as long as the connection lasts.
class HeldStreams {
 public:
  struct Counts {
    long opened = 0;
    long resets = 0;
    std::size_t sent = 0;
    std::size_t most = 0;  // sent on one stream
    bool goaway = false;
  };

  HeldStreams(std::unique_ptr<Socket> socket, std::string_view path, uint32_t streams, uint32_t announced,
              std::size_t holding, const std::atomic<bool>& stop)
      : socket_(std::move(socket)), holding_(holding), prefix_(grpcMessagePrefix(announced)) {
    const std::string block = grpcRequestBlock(path);
    std::string open;
    for (uint32_t s = 0; s < streams; ++s) {
      streams_.push_back({2 * s + 1, kInitialWindow});
      open += headerFrames(streams_.back().id, block);
    }
    if (socket_->sendAll(open, stop)) counts_.opened = streams;
  }

  // Sends what the windows allow and reads what has come (waiting up to
  // `wait` when nothing could be sent); false once the connection is over.
  bool pump(milliseconds wait, const std::atomic<bool>& stop) {
    bool sentAny = false;
    static const std::string zeros(kMaxFramePayload, '\0');
    for (auto& stream : streams_) {
      const int64_t left = static_cast<int64_t>(holding_ - stream.sent);
      const int64_t n = std::min({static_cast<int64_t>(kMaxFramePayload), connectionWindow_, stream.window, left});
      const std::string_view head = stream.sent == 0 ? std::string_view(prefix_) : std::string_view();
      if (stream.reset || n < static_cast<int64_t>(std::max<std::size_t>(head.size(), 1))) continue;
      const std::string payload = std::string(head) + zeros.substr(0, static_cast<std::size_t>(n) - head.size());
      if (!socket_->sendAll(frame(kData, 0, stream.id, payload), stop)) break;
      stream.sent += payload.size();
      counts_.sent += payload.size();
      counts_.most = std::max(counts_.most, stream.sent);
      stream.window -= n;
      connectionWindow_ -= n;
      sentAny = true;
    }
    const bool open = readFrames(*socket_, sentAny ? milliseconds(0) : wait, stop,
                                 [this](const Frame& f) { onFrame(f); });
    return open && !counts_.goaway;
  }

  const Counts& counts() const { return counts_; }
  bool open() const { return socket_->open(); }

 private:
  struct Stream {
    uint32_t id;
    int64_t window;
    std::size_t sent = 0;
    bool reset = false;
  };

  void onFrame(const Frame& f) {
    if (f.type == kSettings && (f.flags & kAck) == 0) {
      for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
        const uint16_t id = static_cast<uint16_t>((static_cast<unsigned char>(f.payload[at]) << 8) |
                                                  static_cast<unsigned char>(f.payload[at + 1]));
        if (id != kSettingsInitialWindowSize) continue;
        const int64_t value = readUint32(f.payload, at + 2);
        for (auto& stream : streams_) stream.window += value - initialWindow_;
        initialWindow_ = value;
      }
    } else if (f.type == kWindowUpdate && f.payload.size() == 4) {
      const int64_t increment = readUint32(f.payload, 0) & 0x7fffffffu;
      if (f.stream == 0) connectionWindow_ += increment;
      for (auto& stream : streams_) stream.window += stream.id == f.stream ? increment : 0;
    } else if (f.type == kRstStream) {
      for (auto& stream : streams_) {
        if (stream.id == f.stream && !stream.reset) {
          stream.reset = true;
          ++counts_.resets;
        }
      }
    } else if (f.type == kGoaway) {
      counts_.goaway = true;
    }
  }

  std::unique_ptr<Socket> socket_;
  std::size_t holding_;
  std::string prefix_;
  std::vector<Stream> streams_;
  int64_t connectionWindow_ = kInitialWindow;
  int64_t initialWindow_ = kInitialWindow;
  Counts counts_;
};

}  // namespace corvane::bench
