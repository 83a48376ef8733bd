#pragma once

// What fuzz targets use to stop on an input that breaks what they check.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace corvane::testing {

// `bytes` with everything outside printable ASCII as \xNN, for failure reports.
inline std::string printable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

// Reports what failed to hold, with the values involved, and aborts: libFuzzer
// keeps the input as a crash and the corpus replay fails.
[[noreturn]] inline void fuzzFailure(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    const std::string shown = printable(detail);
    std::fprintf(stderr, "%s\n", shown.c_str());
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace corvane::testing
