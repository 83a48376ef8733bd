#include "dev_lambda/text_cap.h"

namespace corvane::devlambda {

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t cut = maxBytes;
  // The first byte left out continues a sequence: leave out its beginning too (at most 3 bytes back).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return text.substr(0, cut);
}

std::string capText(std::string_view text, std::size_t maxBytes, std::string_view marker) {
  if (text.size() <= maxBytes) return std::string(text);
  std::string capped(utf8Prefix(text, maxBytes));
  capped += marker;
  return capped;
}

std::string errorTextMarker(std::size_t maxBytes) {
  return " [error text cut at " + std::to_string(maxBytes) + " bytes]";
}

std::string printMarker(std::size_t maxBytes) {
  return " [print output of this run cut at " + std::to_string(maxBytes) + " bytes]";
}

}  // namespace corvane::devlambda
