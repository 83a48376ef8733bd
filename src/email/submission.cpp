#include "email/submission.h"

namespace corvane::email {

SubmissionMailer::SubmissionMailer(urls::Url smtpURL, SenderAddress sender, const logging::Logger& logger,
                                   smtp::Options options)
    : smtpURL_(std::move(smtpURL)), sender_(std::move(sender)), logger_(&logger), options_(std::move(options)) {}

std::optional<Error> SubmissionMailer::SendEmail(const std::string& toEmail, const std::string& message) const {
  logger_->withField("to", toEmail).trace("SubmissionMailer:SendEmail()");
  return smtp::sendMail({.address = smtpURL_.host,
                         .auth = {.username = smtpURL_.username,
                                  .password = smtpURL_.password.value_or(""),
                                  .host = smtpURL_.hostname()},
                         .from = sender_.current(),
                         .to = toEmail,
                         .message = message},
                        options_);
}

}  // namespace corvane::email
