/*
 * Moves bytes and header fields between nghttp2 sessions and plain buffers, where Pending reads
 * through an offset instead of shifting its string at each take.
 */
#include "http2_front/io_pump.h"

#include <algorithm>
#include <cstring>

namespace corvane::http2_front::detail {

std::vector<nghttp2_nv> toNv(const Fields& fields) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (const Field& f : fields) {
    nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                            reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                            f.value.size(), f.flags});
  }
  return nv;
}

void Pending::append(const uint8_t* data, std::size_t length) {
  if (offset_ > 0 && offset_ == data_.size()) {
    data_.clear();
    offset_ = 0;
  }
  data_.append(reinterpret_cast<const char*>(data), length);
}

std::size_t Pending::take(uint8_t* out, std::size_t length) {
  const std::size_t n = std::min(length, size());
  std::memcpy(out, data_.data() + offset_, n);
  offset_ += n;
  // Erasing shifts the bytes that remain, so it waits until all are taken or over 64 KiB lie
  // consumed in front: offset 65536 with bytes left moves nothing, 65537 does.
  if (offset_ == data_.size() || offset_ > 64 * 1024) {
    data_.erase(0, offset_);
    offset_ = 0;
  }
  return n;
}

std::size_t Pending::clear() {
  const std::size_t n = size();
  data_.clear();
  offset_ = 0;
  return n;
}

bool takeFrames(nghttp2_session* session, std::string& out) {
  while (out.size() < kWriteChunk) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    // nghttp2 keeps `data` valid only until the next send call, hence the copy below.
    if (n < 0) return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace corvane::http2_front::detail
