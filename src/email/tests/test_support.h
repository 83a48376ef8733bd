#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "settings/flags.h"
#include "settings/settings.h"

namespace corvane::email::testing {

// Every line a logger writes, one string per write.
struct Capture {
  std::mutex mutex;
  std::vector<std::string> writes;

  logging::Output output() {
    return logging::Output{.write =
                               [this](std::string_view bytes) {
                                 std::lock_guard lock(mutex);
                                 writes.emplace_back(bytes);
                                 return true;
                               },
                           .isTerminal = [] { return false; }};
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string joined;
    for (const auto& w : writes) joined += w;
    return joined;
  }
};

// Settings with the command's flags declared, reading their environment from
// `environment`, which a test may change between reads.
struct TestSettings {
  std::map<std::string, std::string> environment;
  settings::Settings settings{[this](const std::string& name) -> std::optional<std::string> {
    const auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  }};

  explicit TestSettings(std::map<std::string, std::string> env = {}) : environment(std::move(env)) {
    settings::Configure(settings);
  }
  TestSettings(const TestSettings&) = delete;
  TestSettings& operator=(const TestSettings&) = delete;
};

}  // namespace corvane::email::testing
