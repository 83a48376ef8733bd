#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "email/alert_limits.h"
#include "email/alert_mail_stats.h"
#include "email/alert_message.h"
#include "email/mailer.h"
#include "logging/hook.h"
#include "logging/logger.h"

namespace corvane::email {

// The alert hook: mails every panic, fatal and error entry to the operator.
//
// An error entry never waits for mail. It is handed to one of
// `limits.senders` sender threads when one is free and the rate allows
// (AlertLimits), and goes out alone as createMessage renders it; otherwise it
// is added to the digest (AlertDigest), which a sender mails as soon as the
// rate allows, ahead of later alerts. A fatal or panic entry is mailed alone
// at once on a thread of its own, outside the senders and the rate, then any
// pending digest; `fire` waits for both at most `limits.fatalWait`, since the
// process ends right after. A failed mail is reported through the logger
// ("Failed to fire hook: ...", on its output only) and is not tried again.
//
// Each mail sent or failed is counted in `stats` when it is not null (it
// must outlive the hook), and each alert by how it went out: mailed alone,
// in a digest, or failed (its mail, alone or digest, failed).
class LogMailer : public logging::Hook {
 public:
  // Failures of mails sent after `fire` returned go to `reportFailure`.
  using FailureReport = std::function<void(std::string_view)>;

  LogMailer(std::shared_ptr<const Mailer> mailer, std::string recipient, SenderAddress sender,
            AlertMailStats* stats = nullptr, FailureReport reportFailure = nullptr,
            AlertLimits limits = {});
  // Waits for the mails under way (each bounded by the SMTP time-outs); a
  // pending digest is left unsent (flush first to send it).
  ~LogMailer() override;

  LogMailer(const LogMailer&) = delete;
  LogMailer& operator=(const LogMailer&) = delete;

  std::span<const logging::Level> levels() const override;
  // An error entry: hands it on and gives none. A fatal or panic entry: gives
  // its mail's error, or that it was not sent within `limits.fatalWait`.
  std::optional<std::string> fire(const logging::Entry& entry) override;

  // Sends what is pending (the digest without waiting for the rate) and waits
  // until nothing is pending or under way, or `within` has passed; true when
  // everything is out (sent or failed).
  bool flush(std::chrono::milliseconds within);

  const Mailer& mailer() const;
  const std::string& recipient() const;
  const AlertLimits& limits() const;

 private:
  class Core;
  std::shared_ptr<Core> core_;
  std::vector<std::thread> senders_;
};

// Given no mailer, none and nothing attached; otherwise a LogMailer sending to
// the `alertEmail` recipient from the `alertSender` mailbox, attached to
// `logger` (which reports its late failures), counting its alerts in
// `stats` when not null.
std::shared_ptr<LogMailer> newLogMailer(std::shared_ptr<const Mailer> mailer, const MailSettings& settings,
                                        logging::Logger& logger, AlertMailStats* stats = nullptr,
                                        const AlertLimits& limits = {});

}  // namespace corvane::email
