#include "app/mail_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "settings/flags.h"

namespace corvane::app {
namespace {

using Env = std::map<std::string, std::string>;

// The server's settings over an environment a test may change.
struct ServerSettings {
  Env environment;
  settings::Settings settings{[this](const std::string& name) -> std::optional<std::string> {
    const auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  }};

  explicit ServerSettings(Env env) : environment(std::move(env)) { settings::Configure(settings); }
};

TEST(MailSettings, EachComesFromItsSetting) {
  ServerSettings server({{"SENDGRID_USERNAME", "apikey"},
                         {"SENDGRID_PASSWORD", "SG.key"},
                         {"SENDGRID_RELAY", "relay.test:2525"},
                         {"SMTP_URL", "smtp://ops:s3cret@mail.test:587"},
                         {"ALERT_EMAIL", "oncall@corvane.test"},
                         {"ALERT_SENDER", "reconfig"},
                         {"EMAIL_DOMAIN", "corvane.test"}});
  const email::MailSettings mail = mailSettings(server.settings);
  EXPECT_EQ(mail.sendGridUsername, "apikey");
  EXPECT_EQ(mail.sendGridPassword, "SG.key");
  EXPECT_EQ(mail.sendGridRelay, "relay.test:2525");
  EXPECT_EQ(mail.smtpUrl, "smtp://ops:s3cret@mail.test:587");
  EXPECT_EQ(mail.alertEmail, "oncall@corvane.test");
  EXPECT_EQ(mail.alertSender, "reconfig");
  ASSERT_TRUE(mail.emailDomain);
  EXPECT_EQ(mail.emailDomain(), "corvane.test");
}

TEST(MailSettings, FlagsWinAndTheDomainIsReadAtEveryMail) {
  ServerSettings server({{"EMAIL_DOMAIN", "first.test"}, {"SMTP_URL", "smtp://env.test"}});
  const settings::Flag* smtpUrl = server.settings.findFlag("smtp-url");
  ASSERT_NE(smtpUrl, nullptr);
  ASSERT_FALSE(server.settings.setFromCommandLine(*smtpUrl, "smtp://flag.test"));
  const email::MailSettings mail = mailSettings(server.settings);
  EXPECT_EQ(mail.smtpUrl, "smtp://flag.test");
  EXPECT_EQ(mail.emailDomain(), "first.test");
  server.environment["EMAIL_DOMAIN"] = "second.test";
  EXPECT_EQ(mail.emailDomain(), "second.test");
  EXPECT_EQ(email::SenderAddress::fromSettings(mail).current(), "noreply@second.test");
}

TEST(MailSettings, UnsetOnesAreEmpty) {
  ServerSettings server({});
  const email::MailSettings mail = mailSettings(server.settings);
  EXPECT_EQ(mail.sendGridUsername + mail.sendGridPassword + mail.sendGridRelay + mail.smtpUrl + mail.alertEmail +
                mail.alertSender + mail.emailDomain(),
            "");
  EXPECT_EQ(email::alertRecipient(mail), "alerts@corvane.io");
}

}  // namespace
}  // namespace corvane::app
