#include "email/mailer.h"

#include "email/sendgrid.h"
#include "email/submission.h"
#include "urls/url.h"

namespace corvane::email {
namespace {

std::string textOr(const settings::Settings& settings, std::string_view key, std::string_view fallback) {
  std::string value = settings.text(key);
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::string alertRecipient(const settings::Settings& settings) {
  return textOr(settings, kAlertEmailKey, kDefaultAlertEmail);
}

SenderAddress SenderAddress::fromSettings(const settings::Settings& settings) {
  return SenderAddress(settings, textOr(settings, kAlertSenderKey, kDefaultAlertSender));
}

std::string SenderAddress::current() const { return mailbox_ + "@" + settings_->text("email-domain"); }

std::shared_ptr<Mailer> NewMailer(const settings::Settings& settings, const logging::Logger& logger,
                                  const smtp::Options& options) {
  const std::string user = settings.text("sendgrid-username");
  const std::string password = settings.text("sendgrid-password");
  if (!user.empty() && !password.empty()) {
    return std::make_shared<SendGridMailer>(user, password,
                                            parseRelay(textOr(settings, kSendGridRelayKey, kDefaultSendGridRelay)),
                                            SenderAddress::fromSettings(settings), logger, options);
  }
  if (const std::string smtpUrl = settings.text("smtp-url"); !smtpUrl.empty()) {
    auto parsed = urls::parse(smtpUrl);
    if (parsed.url) {
      return std::make_shared<SubmissionMailer>(std::move(*parsed.url), SenderAddress::fromSettings(settings), logger,
                                                options);
    }
    logger.withField("error", urls::invalidUrl("smtp-url", parsed.error))
        .error("Malformed SMTP_URL is being ignored");
  }
  logger.warn("No SMTP provider configured; email services will be unavailable");
  return nullptr;
}

}  // namespace corvane::email
