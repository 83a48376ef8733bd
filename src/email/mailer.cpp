#include "email/mailer.h"

#include "email/sendgrid.h"
#include "email/submission.h"
#include "urls/url.h"

namespace corvane::email {
namespace {

std::string orDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::string alertRecipient(const MailSettings& settings) { return orDefault(settings.alertEmail, kDefaultAlertEmail); }

SenderAddress SenderAddress::fromSettings(const MailSettings& settings) {
  return SenderAddress(settings.emailDomain, orDefault(settings.alertSender, kDefaultAlertSender));
}

std::string SenderAddress::current() const { return mailbox_ + "@" + (domain_ ? domain_() : std::string()); }

std::shared_ptr<Mailer> NewMailer(const MailSettings& settings, const logging::Logger& logger,
                                  const smtp::Options& options) {
  if (!settings.sendGridUsername.empty() && !settings.sendGridPassword.empty()) {
    return std::make_shared<SendGridMailer>(settings.sendGridUsername, settings.sendGridPassword,
                                            parseRelay(orDefault(settings.sendGridRelay, kDefaultSendGridRelay)),
                                            SenderAddress::fromSettings(settings), logger, options);
  }
  if (!settings.smtpUrl.empty()) {
    auto parsed = urls::parse(settings.smtpUrl);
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
