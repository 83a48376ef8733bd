#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::util {

// Absent for the empty text, else present with it.
inline std::optional<std::string> StringOrNil(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The text, or the empty text when absent.
inline std::string StringOrEmpty(const std::optional<std::string>& text) { return text.value_or(std::string()); }

}  // namespace corvane::util
