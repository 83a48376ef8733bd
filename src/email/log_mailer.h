#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "email/mailer.h"
#include "logging/hook.h"
#include "logging/logger.h"
#include "settings/settings.h"

namespace corvane::metrics {
class ServerMetrics;
}  // namespace corvane::metrics

namespace corvane::email {

// The alert hook: mails every panic, fatal and error entry to the operator,
// on the thread that logs it, before its line is written. Each alert sent or
// failed is counted in `metrics` when it is not null (it must outlive the
// hook).
class LogMailer : public logging::Hook {
 public:
  LogMailer(std::shared_ptr<const Mailer> mailer, std::string recipient, SenderAddress sender,
            metrics::ServerMetrics* metrics = nullptr);

  std::span<const logging::Level> levels() const override;
  // Builds the message from the entry and sends it; gives the send's error.
  std::optional<std::string> fire(const logging::Entry& entry) override;

  const Mailer& mailer() const { return *mailer_; }
  const std::string& recipient() const { return recipient_; }

 private:
  std::shared_ptr<const Mailer> mailer_;
  std::string recipient_;
  SenderAddress sender_;
  metrics::ServerMetrics* metrics_;
};

// Given no mailer, none and nothing attached; otherwise a LogMailer sending to
// the `alert-email` recipient from the `alert-sender` mailbox, attached to
// `logger`, counting its alerts in `metrics` when not null.
std::shared_ptr<LogMailer> newLogMailer(std::shared_ptr<const Mailer> mailer, const settings::Settings& settings,
                                        logging::Logger& logger, metrics::ServerMetrics* metrics = nullptr);

// The alert text for an entry: a Subject and a From header, an empty line,
// the local time ("YYYYMMDD hh:mm:ss"), " - " and the message, a line end,
// and the fields as "map[key:value ...]" in ascending key order. No To or
// Date header and no closing line end.
std::string createMessage(const logging::Entry& entry, std::string_view appname, std::string_view from);

}  // namespace corvane::email
