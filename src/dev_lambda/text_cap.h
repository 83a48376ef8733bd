#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Cutting texts a script controls (print lines, error texts) to their bounds.
namespace corvane::devlambda {

// The longest beginning of `text` of at most maxBytes that does not end
// inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// `text` whole when it has at most maxBytes; else its beginning of at most
// maxBytes (utf8Prefix) followed by `marker`.
std::string capText(std::string_view text, std::size_t maxBytes, std::string_view marker);

// The markers: " [error text cut at 16384 bytes]",
// " [print output of this run cut at 65536 bytes]".
std::string errorTextMarker(std::size_t maxBytes);
std::string printMarker(std::size_t maxBytes);

// An error text cut at maxBytes with its marker.
inline std::string capErrorText(std::string_view text, std::size_t maxBytes) {
  return capText(text, maxBytes, errorTextMarker(maxBytes));
}

}  // namespace corvane::devlambda
