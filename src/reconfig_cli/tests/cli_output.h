#pragma once

// Reading what the command line printed and wrote, for the rollout's tests.

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::reconfigcli {

inline std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

// A file's bytes; none when it cannot be read (it was not written).
inline std::optional<std::string> contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The summary with its two measured figures, elapsed and calls/s, replaced by "*".
inline std::string withoutTimes(const std::string& text) {
  static const std::regex elapsed(R"((\nelapsed +)\d+\.\d(s\n))");
  static const std::regex pace(R"((\ncalls/s +)\d+\.\d\n)");
  return std::regex_replace(std::regex_replace(text, elapsed, "$1*$2"), pace, "$1*\n");
}

}  // namespace corvane::reconfigcli
