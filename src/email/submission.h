#pragma once

#include "email/mailer.h"
#include "urls/url.h"

namespace corvane::email {

// Sends through the SMTP submission server that a URL names: the URL's host
// part is dialled exactly as written (no port is supplied when it has none),
// and its user information, if any, authenticates with PLAIN. Scheme, path
// and query are not used.
class SubmissionMailer : public Mailer {
 public:
  SubmissionMailer(urls::Url smtpURL, SenderAddress sender, const logging::Logger& logger,
                   smtp::Options options = {});

  [[nodiscard]] std::optional<Error> SendEmail(const std::string& toEmail, const std::string& message) const override;

  const urls::Url& smtpURL() const { return smtpURL_; }

 private:
  urls::Url smtpURL_;
  SenderAddress sender_;
  const logging::Logger* logger_;
  smtp::Options options_;
};

}  // namespace corvane::email
