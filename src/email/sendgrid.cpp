#include "email/sendgrid.h"

#include "net_client/host_port.h"

namespace corvane::email {

Relay parseRelay(std::string_view text) {
  if (auto split = netclient::splitHostPort(text)) {
    return Relay{std::string(text), std::move(split->host)};
  }
  // No port written: the host alone, in brackets when it is an IPv6 address.
  std::string host(text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const bool ipv6 = host.find(':') != std::string::npos;
  return Relay{(ipv6 ? "[" + host + "]" : host) + ":" + std::string(kSendGridPort), host};
}

SendGridMailer::SendGridMailer(std::string smtpUser, std::string smtpPass, Relay relay, SenderAddress sender,
                               const logging::Logger& logger, smtp::Options options)
    : smtpUser_(std::move(smtpUser)),
      smtpPass_(std::move(smtpPass)),
      relay_(std::move(relay)),
      sender_(std::move(sender)),
      logger_(&logger),
      options_(std::move(options)) {}

std::optional<Error> SendGridMailer::SendEmail(const std::string& toEmail, const std::string& message) const {
  logger_->withField("to", toEmail).trace("SendGridMailer:SendEmail()");
  return smtp::sendMail({.address = relay_.address,
                         .auth = {.username = smtpUser_, .password = smtpPass_, .host = relay_.host},
                         .from = sender_.current(),
                         .to = toEmail,
                         .message = message},
                        options_);
}

}  // namespace corvane::email
