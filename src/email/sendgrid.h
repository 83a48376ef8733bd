#pragma once

#include "email/mailer.h"

namespace corvane::email {

// Where the SendGrid relay is: the address dialled ("host:port") and the host
// name the credentials are meant for.
struct Relay {
  std::string address;
  std::string host;
  bool operator==(const Relay&) const = default;
};

// Reads "host" or "host:port" ("[v6]" or "[v6]:port" for IPv6 addresses);
// the port is 587 when none is written.
Relay parseRelay(std::string_view text);

// Sends through the SendGrid SMTP relay, authenticating with PLAIN.
class SendGridMailer : public Mailer {
 public:
  SendGridMailer(std::string smtpUser, std::string smtpPass, Relay relay, SenderAddress sender,
                 const logging::Logger& logger, smtp::Options options = {});

  [[nodiscard]] std::optional<Error> SendEmail(const std::string& toEmail, const std::string& message) const override;

  const std::string& smtpUser() const { return smtpUser_; }
  const Relay& relay() const { return relay_; }

 private:
  std::string smtpUser_;
  std::string smtpPass_;
  Relay relay_;
  SenderAddress sender_;
  const logging::Logger* logger_;
  smtp::Options options_;
};

}  // namespace corvane::email
