#include "reconfig_cli/terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace corvane::reconfigcli {
namespace {

// The length of the valid UTF-8 sequence at the start of `text` (at least 2
// bytes, its lead byte at or above 0x80) and its code point; 0 when the
// bytes there are not one (a stray continuation byte, an overlong form, a
// surrogate, above U+10FFFF, cut short).
std::size_t sequenceAt(std::string_view text, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t lowest = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    codePoint = lead & 0x1f;
    lowest = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    codePoint = lead & 0x0f;
    lowest = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    codePoint = lead & 0x07;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3f);
  }
  if (codePoint < lowest || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return 0;
  return length;
}

bool obeyedByTerminals(char32_t codePoint) {
  return (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x200e || codePoint == 0x200f ||
         (codePoint >= 0x202a && codePoint <= 0x202e) || (codePoint >= 0x2066 && codePoint <= 0x2069);
}

void appendHex(std::string& out, std::uint8_t byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0f];
}

}  // namespace

std::string escapedForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte == '\\') {
      out += "\\\\";
      ++i;
    } else if (byte < 0x20 || byte == 0x7f) {
      appendHex(out, byte);
      ++i;
    } else if (byte < 0x80) {
      out += text[i];
      ++i;
    } else {
      char32_t codePoint = 0;
      const std::size_t length = sequenceAt(text.substr(i), codePoint);
      if (length == 0) {
        appendHex(out, byte);
        ++i;
        continue;
      }
      for (std::size_t k = 0; k < length; ++k) {
        if (obeyedByTerminals(codePoint)) {
          appendHex(out, static_cast<std::uint8_t>(text[i + k]));
        } else {
          out += text[i + k];
        }
      }
      i += length;
    }
  }
  return out;
}

std::string withJsonControlsEscaped(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  char text[8];
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(json[i]);
    const bool c1 = byte == 0xc2 && i + 1 < json.size() && static_cast<std::uint8_t>(json[i + 1]) >= 0x80 &&
                    static_cast<std::uint8_t>(json[i + 1]) <= 0x9f;
    if (byte == 0x7f || c1) {
      // Outside a string JSON holds only ASCII punctuation, digits and
      // words: these bytes are always inside one.
      const unsigned codePoint = c1 ? static_cast<std::uint8_t>(json[++i]) : 0x7f;
      std::snprintf(text, sizeof text, "\\u%04x", codePoint);
      out += text;
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace corvane::reconfigcli
