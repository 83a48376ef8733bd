/*
 * Cuts a byte stream into HTTP/2 frames, in whatever pieces it arrives, and calls fuzzFailure
 * where a frame breaks the protocol or the state built up by earlier frames. Bytes go from feed()
 * to frame(), which judges each frame by type and gathers header blocks; headerBlock() decodes a
 * finished block and settles whether it is a response or trailers. Frame count, per-stream
 * records, GOAWAY limit and HPACK state carry over between calls, so one object takes the output
 * of one connection, in order from its first byte, with finish() called last.
 */
#include "http2_front/fuzz/front_harness.h"

#include <charconv>
#include <string>
#include <utility>

#include "testing/fuzz_check.h"
#include "testing/http2_wire.h"

namespace corvane::http2_front::fuzzing {

using corvane::testing::fuzzFailure;
using corvane::testing::readUint32;

Http2OutputCheck::Http2OutputCheck(std::set<int> allowedStatuses) : allowed_(std::move(allowedStatuses)) {
  // The decoder lives as long as the object: HPACK's dynamic table carries over from one header
  // block to the next.
  if (nghttp2_hd_inflate_new(&inflater_) != 0) fuzzFailure("cannot make an HPACK decoder");
}

Http2OutputCheck::~Http2OutputCheck() { nghttp2_hd_inflate_del(inflater_); }

void Http2OutputCheck::feed(std::string_view bytes) {
  buffer_ += bytes;
  std::size_t at = 0;
  // Nine bytes are a frame header; fewer wait in buffer_ for the next call.
  while (buffer_.size() - at >= 9) {
    const std::string_view head(buffer_.data() + at, 9);
    // The length is 24 bits, big-endian: bytes 00 01 02 give 258, so that frame takes 267 bytes
    // with its header.
    const std::size_t length = (std::size_t{static_cast<uint8_t>(head[0])} << 16) |
                               (std::size_t{static_cast<uint8_t>(head[1])} << 8) | static_cast<uint8_t>(head[2]);
    // Tested before the payload is waited for, so an oversized length is reported even if the rest
    // never comes. 16384 is HTTP/2's default largest payload.
    if (length > 16384) fuzzFailure("a frame longer than the largest frame size", head);
    if (buffer_.size() - at < 9 + length) break;
    // The mask drops the reserved top bit of the stream id. The payload is a view into buffer_,
    // valid only during the call, which is why frame() copies header fragments.
    frame(static_cast<uint8_t>(head[3]), static_cast<uint8_t>(head[4]), readUint32(head, 5) & 0x7fffffffu,
          std::string_view(buffer_.data() + at + 9, length));
    at += 9 + length;
  }
  // Erased once after the loop, since the views above point into the buffer; what remains is an
  // incomplete frame.
  buffer_.erase(0, at);
}

void Http2OutputCheck::finish() const {
  if (!buffer_.empty()) fuzzFailure("the front's output ends inside a frame", buffer_);
  if (inBlock_) fuzzFailure("the front's output ends inside a header block");
}

void Http2OutputCheck::frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  ++frames_;
  const std::string shown = "frame " + std::to_string(frames_) + " type " + std::to_string(type) + " flags " +
                            std::to_string(flags) + " stream " + std::to_string(stream) + " length " +
                            std::to_string(payload.size());
  if (frames_ == 1 && (type != NGHTTP2_SETTINGS || (flags & NGHTTP2_FLAG_ACK) != 0 || stream != 0)) {
    fuzzFailure("the front's HTTP/2 output does not begin with its SETTINGS", shown);
  }
  // HTTP/2 allows nothing between HEADERS and the CONTINUATION frames that complete it, not even
  // frames of other streams.
  if (inBlock_ && (type != NGHTTP2_CONTINUATION || stream != blockStream_)) {
    fuzzFailure("a header block of the front is interrupted", shown);
  }
  // Stream 0 never exceeds goAwayLast_, so connection frames need their own test: after a GOAWAY,
  // even a SETTINGS or PING acknowledgement fails, and only another GOAWAY passes.
  if (goAway_) {
    if (stream > goAwayLast_) fuzzFailure("a frame of a stream the GOAWAY left out", shown);
    if (stream == 0 && type != NGHTTP2_GOAWAY) fuzzFailure("a connection frame after GOAWAY", shown);
  }
  const bool clientStream = stream != 0 && stream % 2 == 1;
  switch (type) {
    case NGHTTP2_DATA: {
      // Refusing every flag but END_STREAM also excludes padding, so the payload size is exactly
      // the number of body bytes.
      if (!clientStream || (flags & ~NGHTTP2_FLAG_END_STREAM) != 0) fuzzFailure("a malformed DATA frame", shown);
      StreamSeen& s = streams_[stream];
      if (!s.headers) fuzzFailure("DATA before the response headers", shown);
      if (s.ended) fuzzFailure("DATA on a stream the front ended", shown);
      s.data += payload.size();
      if ((flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        s.ended = true;
        if (s.contentLength >= 0 && s.data != static_cast<std::size_t>(s.contentLength)) {
          fuzzFailure("a body not as long as its content-length",
                      shown + ": " + std::to_string(s.data) + " bytes, content-length " +
                          std::to_string(s.contentLength));
        }
      }
      return;
    }
    case NGHTTP2_HEADERS:
      if (!clientStream || (flags & ~(NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS)) != 0) {
        fuzzFailure("a malformed HEADERS frame", shown);
      }
      inBlock_ = true;
      blockStream_ = stream;
      // END_STREAM stands on HEADERS even when CONTINUATION frames complete the block, so it is
      // kept until then.
      blockEndsStream_ = (flags & NGHTTP2_FLAG_END_STREAM) != 0;
      block_.assign(payload);
      if ((flags & NGHTTP2_FLAG_END_HEADERS) != 0) headerBlock(stream, blockEndsStream_);
      return;
    case NGHTTP2_CONTINUATION:
      if (!inBlock_) fuzzFailure("CONTINUATION outside a header block", shown);
      if ((flags & ~NGHTTP2_FLAG_END_HEADERS) != 0) fuzzFailure("a malformed CONTINUATION frame", shown);
      block_.append(payload);
      if ((flags & NGHTTP2_FLAG_END_HEADERS) != 0) headerBlock(stream, blockEndsStream_);
      return;
    case NGHTTP2_RST_STREAM: {
      if (!clientStream || payload.size() != 4 || flags != 0) fuzzFailure("a malformed RST_STREAM frame", shown);
      StreamSeen& s = streams_[stream];
      // A reset may follow END_STREAM, so only an earlier reset counts against it, not `ended`.
      if (s.reset) fuzzFailure("a second RST_STREAM on one stream", shown);
      s.reset = true;
      s.ended = true;
      return;
    }
    case NGHTTP2_SETTINGS:
      if (stream != 0) fuzzFailure("SETTINGS on a stream", shown);
      // An acknowledgement is empty; otherwise each setting takes 6 bytes, so 12 bytes hold two
      // settings and 13 are malformed.
      if ((flags & NGHTTP2_FLAG_ACK) != 0 ? !payload.empty() : payload.size() % 6 != 0) {
        fuzzFailure("a malformed SETTINGS frame", shown);
      }
      if ((flags & NGHTTP2_FLAG_ACK) == 0 && frames_ != 1) fuzzFailure("SETTINGS of the front sent twice", shown);
      return;
    case NGHTTP2_PING:
      if (stream != 0 || payload.size() != 8 || flags != NGHTTP2_FLAG_ACK) fuzzFailure("a malformed PING", shown);
      return;
    case NGHTTP2_GOAWAY: {
      if (stream != 0 || payload.size() < 8 || flags != 0) fuzzFailure("a malformed GOAWAY frame", shown);
      const uint32_t last = readUint32(payload, 0) & 0x7fffffffu;
      if (last != 0 && last % 2 == 0) fuzzFailure("a GOAWAY naming a stream the client cannot open", shown);
      // A repeated GOAWAY may keep or lower the limit: 7 then 5 passes, 5 then 7 fails.
      if (goAway_ && last > goAwayLast_) fuzzFailure("a GOAWAY that raises the last-stream-id", shown);
      goAway_ = true;
      goAwayLast_ = last;
      return;
    }
    case NGHTTP2_WINDOW_UPDATE:
      if (payload.size() != 4 || flags != 0 || (stream != 0 && !clientStream) ||
          (readUint32(payload, 0) & 0x7fffffffu) == 0) {
        fuzzFailure("a malformed WINDOW_UPDATE frame", shown);
      }
      return;
    default:
      fuzzFailure("a frame of a type the front never sends", shown);
  }
}

// Every block goes through the decoder before its stream is looked at, trailers included, because
// each can change the table later blocks depend on.
void Http2OutputCheck::headerBlock(uint32_t stream, bool endStream) {
  inBlock_ = false;
  std::vector<std::pair<std::string, std::string>> fields;
  const auto* in = reinterpret_cast<const uint8_t*>(block_.data());
  std::size_t left = block_.size();
  for (;;) {
    nghttp2_nv nv{};
    int flags = 0;
    // The last argument marks the input as complete, which holds because the block is decoded only
    // after END_HEADERS. Each call yields at most one field, copied before the next call.
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
    if (used < 0) fuzzFailure("a header block of the front does not decode", block_);
    in += used;
    left -= static_cast<std::size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                          std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      nghttp2_hd_inflate_end_headers(inflater_);
      break;
    }
    // Neither a field nor a byte consumed means no progress; without this test the loop could spin
    // forever.
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && used == 0) fuzzFailure("a header block that never ends", block_);
  }
  block_.clear();
  StreamSeen& s = streams_[stream];
  const std::string where = "stream " + std::to_string(stream);
  if (s.ended) fuzzFailure("HEADERS on a stream the front ended", where);
  // A second block on a stream can only be trailers, so it has to end the stream.
  if (s.headers) {
    if (!endStream) fuzzFailure("trailers that do not end the stream", where);
    for (const auto& [name, value] : fields) {
      if (name.starts_with(':')) fuzzFailure("a pseudo-header in trailers", where + ": " + name);
    }
    s.ended = true;
    return;
  }
  if (fields.empty() || fields[0].first != ":status") fuzzFailure("response headers without :status first", where);
  int status = 0;
  const std::string& text = fields[0].second;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), status);
  // from_chars stops at the first non-digit, so the end pointer is compared too: "20x" parses as
  // 20 but leaves a character over.
  if (text.size() != 3 || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
    fuzzFailure("a malformed :status", where + ": " + text);
  }
  if (!allowed_.contains(status)) fuzzFailure("a :status the front does not give here", where + ": " + text);
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (name.starts_with(':')) fuzzFailure("a second pseudo-header in a response", where + ": " + name);
    if (name == "content-length") {
      long long length = -1;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), length);
      // contentLength is -1 until a value is stored, so a value of 0 or more here means the field
      // came twice. A length of 0 is a real one and is checked against the body.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size() || length < 0 || s.contentLength >= 0) {
        fuzzFailure("a malformed content-length", where + ": " + value);
      }
      s.contentLength = length;
    }
  }
  // From here on DATA is accepted on the stream, and a further header block is read as trailers.
  s.headers = true;
  statuses_[stream] = status;
  // Without a body (an answer to HEAD, or none to give), the headers end the stream.
  if (endStream) s.ended = true;
}

}  // namespace corvane::http2_front::fuzzing
