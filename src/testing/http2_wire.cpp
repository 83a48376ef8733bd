/*
 * Builds HTTP/2 frames as byte strings, with integers written most significant byte first.
 * settingsFrame packs its payload and hands it to frame, which puts the header in front; both use
 * putUint32 for 32-bit fields.
 */
#include "testing/http2_wire.h"

namespace corvane::testing {

void putUint32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Needs four bytes from `at` on, as the index is not checked. The cast keeps bytes of 0x80 and
// above from being sign-extended.
uint32_t readUint32(std::string_view bytes, std::size_t at) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  const auto length = static_cast<uint32_t>(payload.size());
  // The length field has 24 bits: a payload of 300 bytes gives 00 01 2c.
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  // The top bit is reserved and sent as 0.
  putUint32(out, stream & 0x7fffffffu);
  out.append(payload);
  return out;
}

std::string settingsFrame(const std::vector<std::pair<uint16_t, uint32_t>>& settings) {
  constexpr uint8_t kSettings = 0x4;
  std::string payload;
  // Six bytes a setting, so two settings give a length of 12.
  for (const auto& [id, value] : settings) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id & 0xff));
    putUint32(payload, value);
  }
  return frame(kSettings, 0, 0, payload);
}

}  // namespace corvane::testing
