#pragma once

// HTTP/2 frames written and read by hand, for tests and benchmarks whose
// clients must send what no client library would.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

// A frame as read: its header's fields and its payload.
struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// Appends `value` in network byte order.
void putUint32(std::string& out, uint32_t value);
// The 32-bit value in network byte order at `at`.
uint32_t readUint32(std::string_view bytes, std::size_t at);

// A frame: the 9-byte header (length, type, flags, stream id) and the payload.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
// A SETTINGS frame (not an acknowledgement) with these settings.
std::string settingsFrame(const std::vector<std::pair<uint16_t, uint32_t>>& settings = {});

}  // namespace corvane::testing
