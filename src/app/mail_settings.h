#pragma once

#include "email/mailer.h"
#include "settings/settings.h"

namespace corvane::app {

// Alert mail's settings from the server's: the flags `sendgrid-username`,
// `sendgrid-password`, `smtp-url`, `email-domain`, and the settings without
// flags, read from their environment variables only: `alert-email`
// (ALERT_EMAIL), `alert-sender` (ALERT_SENDER), `sendgrid-relay`
// (SENDGRID_RELAY). The domain is read from `settings` at every mail, so
// they must outlive the mailer.
email::MailSettings mailSettings(const settings::Settings& settings);

}  // namespace corvane::app
