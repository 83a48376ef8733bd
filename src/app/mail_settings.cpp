/*
 * Fills alert mail's settings from the server's: six values are read once, here, while the domain
 * stays a callback that looks it up in `settings` at each call.
 */
#include "app/mail_settings.h"

namespace corvane::app {

email::MailSettings mailSettings(const settings::Settings& settings) {
  email::MailSettings mail;
  mail.sendGridUsername = settings.text("sendgrid-username");
  mail.sendGridPassword = settings.text("sendgrid-password");
  mail.sendGridRelay = settings.text("sendgrid-relay");
  mail.smtpUrl = settings.text("smtp-url");
  mail.alertEmail = settings.text("alert-email");
  mail.alertSender = settings.text("alert-sender");
  mail.emailDomain = [&settings] { return settings.text("email-domain"); };
  return mail;
}

}  // namespace corvane::app
