#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logging/logger.h"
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

// What alert mail is set up with, as given: an empty text counts as unset,
// and the default below is used in its place.
struct MailSettings {
  std::string sendGridUsername;
  std::string sendGridPassword;
  std::string sendGridRelay;  // "host[:port]"; kDefaultSendGridRelay
  std::string smtpUrl;        // the submission server, smtp://user:password@host:port
  std::string alertEmail;     // the operator mailbox every alert goes to; kDefaultAlertEmail
  std::string alertSender;    // the sender mailbox name; kDefaultAlertSender
  // The sender's domain, asked again for every mail (a domain changed while
  // the process runs applies from the next mail); none gives an empty domain.
  std::function<std::string()> emailDomain;
};

inline constexpr std::string_view kDefaultAlertEmail = "alerts@corvane.io";
inline constexpr std::string_view kDefaultAlertSender = "noreply";
inline constexpr std::string_view kDefaultSendGridRelay = "smtp.sendgrid.net:587";
inline constexpr std::string_view kSendGridPort = "587";

// The operator mailbox every alert goes to.
std::string alertRecipient(const MailSettings& settings);

// The address mail is sent from: the sender mailbox name, "@", and the
// domain as it reads at the moment of sending.
class SenderAddress {
 public:
  SenderAddress(std::function<std::string()> domain, std::string mailbox)
      : domain_(std::move(domain)), mailbox_(std::move(mailbox)) {}
  // With the mailbox name `alertSender` and the domain `emailDomain`.
  static SenderAddress fromSettings(const MailSettings& settings);

  std::string current() const;
  const std::string& mailbox() const { return mailbox_; }

 private:
  std::function<std::string()> domain_;
  std::string mailbox_;
};

// Chooses the mailer: SendGrid when `sendGridUsername` and
// `sendGridPassword` are both set, else the submission server of `smtpUrl`
// when it is set and readable, else none (with a warning). The logger must
// outlive the mailer; `options` bound and secure every send.
std::shared_ptr<Mailer> NewMailer(const MailSettings& settings, const logging::Logger& logger,
                                  const smtp::Options& options = {});

}  // namespace corvane::email
