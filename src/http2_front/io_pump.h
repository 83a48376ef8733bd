#pragma once

// The I/O pump of the front: moving bytes between the sessions and the
// sockets. Owns how a socket is written without blocking (Outbox, writeNow),
// how frames are taken from an nghttp2 session (takeFrames), the buffer of
// bytes received from one side and not yet taken by the other (Pending), and
// header fields as they cross from one session to the other (Field, toNv).
// It knows nothing of streams or calls.

#include <nghttp2/nghttp2.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http2_front::detail {

// Bytes read from a socket at a time.
inline constexpr std::size_t kReadChunk = 16 * 1024;
// Bytes taken from a session before they are written; the session is asked
// for more only once they are.
inline constexpr std::size_t kWriteChunk = 64 * 1024;

struct Field {
  std::string name;
  std::string value;
  uint8_t flags = NGHTTP2_NV_FLAG_NONE;  // keeps "never indexed" across the hop
};
using Fields = std::vector<Field>;

// The fields as nghttp2 takes them; they point into `fields`, which must
// outlive the result.
std::vector<nghttp2_nv> toNv(const Fields& fields);

inline std::string_view view(const uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

// Bytes received from one side and not yet taken by the other.
class Pending {
 public:
  void append(const uint8_t* data, std::size_t length);
  void append(std::string_view bytes) { append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }
  std::size_t size() const { return data_.size() - offset_; }
  // Copies up to `length` bytes to `out` and drops them.
  std::size_t take(uint8_t* out, std::size_t length);
  // Drops everything; gives how many bytes that was.
  std::size_t clear();

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// Bytes on their way to a socket. Sockets are written without waiting as
// long as they take the bytes; only when one is full does the writer wait
// for it to become writable.
struct Outbox {
  std::string bytes;
  std::size_t sent = 0;
  bool waiting = false;  // for the socket to become writable
  bool pending() const { return sent < bytes.size(); }
};

enum class Write { Done, Blocked, Failed };

// Writes what `out` holds to the non-blocking `socket` as far as it takes it now.
template <typename Socket>
Write writeNow(Socket& socket, Outbox& out) {
  while (out.pending()) {
    boost::system::error_code ec;
    const std::size_t n =
        socket.write_some(boost::asio::buffer(out.bytes.data() + out.sent, out.bytes.size() - out.sent), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return Write::Blocked;
    if (ec == boost::asio::error::interrupted) continue;
    if (ec) return Write::Failed;
    out.sent += n;
  }
  out.bytes.clear();
  out.sent = 0;
  return Write::Done;
}

// Appends the session's next frames to `out`, up to about kWriteChunk bytes;
// false on a fatal session error.
bool takeFrames(nghttp2_session* session, std::string& out);

}  // namespace corvane::http2_front::detail
