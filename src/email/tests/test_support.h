#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "email/log_mailer.h"
#include "email/mailer.h"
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

// The process's pieces as the service puts them together: settings, a
// logger at trace level writing plain lines without time stamps, the mailer
// chosen from the settings, and the alert hook on the logger, counting its
// alerts in `stats` when given. A fatal entry's exit is recorded, not done.
struct Alerts {
  TestSettings settings;
  Capture capture;
  logging::Logger logger{capture.output()};
  std::vector<int> exits;
  std::function<void()> onExit;
  std::shared_ptr<LogMailer> hook;

  explicit Alerts(std::map<std::string, std::string> env, const smtp::Options& options = {},
                  AlertMailStats* stats = nullptr, const AlertLimits& limits = {})
      : settings(std::move(env)) {
    logger.setLevel(logging::Level::Trace);
    logger.setFormatOptions({.disableTimestamp = true});
    logger.setExitFunction([this](int status) {
      exits.push_back(status);
      if (onExit) onExit();
    });
    hook = newLogMailer(NewMailer(settings.settings, logger, options), settings.settings, logger, stats, limits);
  }
};

}  // namespace corvane::email::testing
