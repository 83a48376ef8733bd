#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "settings/settings.h"
#include "smtp/client.h"

namespace corvane::email {

// Why a message could not be sent; the text never holds a password.
using Error = corvane::Error;

// Sends a message text to one recipient.
class Mailer {
 public:
  virtual ~Mailer() = default;
  [[nodiscard]] virtual std::optional<Error> SendEmail(const std::string& toEmail,
                                                       const std::string& message) const = 0;
};

// The name alerts go out under.
inline constexpr std::string_view kAppName = "Corvane API";

// Settings without flags, read from their environment variables, and what is
// used while they are empty.
inline constexpr std::string_view kAlertEmailKey = "alert-email";    // ALERT_EMAIL
inline constexpr std::string_view kAlertSenderKey = "alert-sender";  // ALERT_SENDER
inline constexpr std::string_view kSendGridRelayKey = "sendgrid-relay";  // SENDGRID_RELAY
inline constexpr std::string_view kDefaultAlertEmail = "alerts@corvane.io";
inline constexpr std::string_view kDefaultAlertSender = "noreply";
inline constexpr std::string_view kDefaultSendGridRelay = "smtp.sendgrid.net:587";
inline constexpr std::string_view kSendGridPort = "587";

// The operator mailbox every alert goes to.
std::string alertRecipient(const settings::Settings& settings);

// The address mail is sent from: the sender mailbox name, "@", and the
// `email-domain` setting as it reads at the moment of sending. The settings
// must outlive it.
class SenderAddress {
 public:
  SenderAddress(const settings::Settings& settings, std::string mailbox)
      : settings_(&settings), mailbox_(std::move(mailbox)) {}
  // With the mailbox name from the `alert-sender` setting.
  static SenderAddress fromSettings(const settings::Settings& settings);

  std::string current() const;
  const std::string& mailbox() const { return mailbox_; }

 private:
  const settings::Settings* settings_;
  std::string mailbox_;
};

// Chooses the mailer from the settings: SendGrid when `sendgrid-username`
// and `sendgrid-password` are both set, else the submission server of
// `smtp-url` when it is set and readable, else none (with a warning). The
// settings and the logger must outlive the mailer; `options` bound and
// secure every send.
std::shared_ptr<Mailer> NewMailer(const settings::Settings& settings, const logging::Logger& logger,
                                  const smtp::Options& options = {});

}  // namespace corvane::email
