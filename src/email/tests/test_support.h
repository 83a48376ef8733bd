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

// Alert mail's settings read from `environment` under the variables the
// server reads them from (an empty one counts as unset); a test may change
// EMAIL_DOMAIN between mails, since the domain is asked for at every send.
struct TestSettings {
  std::map<std::string, std::string> environment;
  MailSettings settings;

  explicit TestSettings(std::map<std::string, std::string> env = {}) : environment(std::move(env)) {
    settings.sendGridUsername = variable("SENDGRID_USERNAME");
    settings.sendGridPassword = variable("SENDGRID_PASSWORD");
    settings.sendGridRelay = variable("SENDGRID_RELAY");
    settings.smtpUrl = variable("SMTP_URL");
    settings.alertEmail = variable("ALERT_EMAIL");
    settings.alertSender = variable("ALERT_SENDER");
    settings.emailDomain = [this] { return variable("EMAIL_DOMAIN"); };
  }
  TestSettings(const TestSettings&) = delete;
  TestSettings& operator=(const TestSettings&) = delete;

  std::string variable(const std::string& name) const {
    const auto it = environment.find(name);
    return it == environment.end() ? std::string() : it->second;
  }
};

// The process's pieces as the service puts them together: mail settings, a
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
