#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::logging {

// Log levels from the most to the least severe. An entry passes the threshold
// when its level is at least as severe as the threshold.
enum class Level : std::uint8_t { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// The level's name as written in log lines: "panic", "fatal", "error",
// "warning", "info", "debug", "trace".
std::string_view levelName(Level level);

// Whether an entry of `level` passes the threshold `threshold`.
constexpr bool passes(Level level, Level threshold) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(threshold);
}

}  // namespace corvane::logging
