#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "email/log_mailer.h"
#include "email/mailer.h"
#include "email/sendgrid.h"
#include "email/submission.h"
#include "email/tests/test_support.h"

namespace corvane::email {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Env = std::map<std::string, std::string>;

constexpr const char* kNoProvider =
    "level=warning msg=\"No SMTP provider configured; email services will be unavailable\"\n";

TEST(NewMailer, ChoosesTheSenderFromTheSettings) {
  enum class Kind { None, SendGrid, Submission };
  struct Case {
    std::string name;
    Env env;
    Kind kind;
    std::string detail;  // SendGrid: user and relay address; submission: host part of the URL
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"nothing configured", {}, Kind::None, "", {kNoProvider}},
      {"both SendGrid values", {{"SENDGRID_USERNAME", "apikey"}, {"SENDGRID_PASSWORD", "SG.key"}}, Kind::SendGrid,
       "apikey smtp.sendgrid.net:587", {}},
      {"SendGrid wins over the SMTP URL",
       {{"SENDGRID_USERNAME", "apikey"}, {"SENDGRID_PASSWORD", "SG.key"}, {"SMTP_URL", "smtp://u:p@mail.test:587"}},
       Kind::SendGrid, "apikey smtp.sendgrid.net:587", {}},
      {"SendGrid through another relay",
       {{"SENDGRID_USERNAME", "apikey"}, {"SENDGRID_PASSWORD", "SG.key"}, {"SENDGRID_RELAY", "relay.test:2525"}},
       Kind::SendGrid, "apikey relay.test:2525", {}},
      {"SendGrid user alone does not count",
       {{"SENDGRID_USERNAME", "apikey"}, {"SMTP_URL", "smtp://u:p@mail.test:587"}}, Kind::Submission,
       "mail.test:587", {}},
      {"SendGrid password alone does not count",
       {{"SENDGRID_PASSWORD", "SG.key"}, {"SMTP_URL", "smtp://mail.test"}}, Kind::Submission, "mail.test", {}},
      {"SendGrid password alone and no SMTP URL", {{"SENDGRID_PASSWORD", "SG.key"}}, Kind::None, "", {kNoProvider}},
      {"empty values count as unset",
       {{"SENDGRID_USERNAME", ""}, {"SENDGRID_PASSWORD", ""}, {"SMTP_URL", ""}}, Kind::None, "", {kNoProvider}},
      {"malformed SMTP URL",
       {{"SMTP_URL", "smtp://ops:s3cret@mail.test:bad"}},
       Kind::None,
       "",
       {"level=error msg=\"Malformed SMTP_URL is being ignored\" error=\"smtp-url is not a valid URL: the port after "
        "its host is not a number\"\n",
        kNoProvider}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestSettings settings(c.env);
    testing::Capture capture;
    logging::Logger logger(capture.output());
    logger.setFormatOptions({.disableTimestamp = true});

    const auto mailer = NewMailer(settings.settings, logger);

    EXPECT_EQ(capture.writes, c.lines);
    switch (c.kind) {
      case Kind::None:
        EXPECT_EQ(mailer, nullptr);
        break;
      case Kind::SendGrid: {
        const auto* sendGrid = dynamic_cast<const SendGridMailer*>(mailer.get());
        ASSERT_NE(sendGrid, nullptr);
        EXPECT_EQ(sendGrid->smtpUser() + " " + sendGrid->relay().address, c.detail);
        break;
      }
      case Kind::Submission: {
        const auto* submission = dynamic_cast<const SubmissionMailer*>(mailer.get());
        ASSERT_NE(submission, nullptr);
        EXPECT_EQ(submission->smtpURL().host, c.detail);
        break;
      }
    }
  }
}

TEST(NewMailer, RelayIsHostWithPort587UnlessWritten) {
  struct Case {
    std::string text;
    Relay relay;
  };
  const Case cases[] = {
      {"smtp.sendgrid.net:587", {"smtp.sendgrid.net:587", "smtp.sendgrid.net"}},
      {"smtp.sendgrid.net", {"smtp.sendgrid.net:587", "smtp.sendgrid.net"}},
      {"localhost:2525", {"localhost:2525", "localhost"}},
      {"127.0.0.1", {"127.0.0.1:587", "127.0.0.1"}},
      {"[::1]:2525", {"[::1]:2525", "::1"}},
      {"[::1]", {"[::1]:587", "::1"}},
      {"::1", {"[::1]:587", "::1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRelay(c.text), c.relay) << c.text;
}

TEST(NewLogMailer, NoMailerMeansNoHook) {
  testing::TestSettings settings;
  testing::Capture capture;
  logging::Logger logger(capture.output());
  logger.setFormatOptions({.disableTimestamp = true});
  EXPECT_EQ(newLogMailer(nullptr, settings.settings, logger), nullptr);
  logger.error("Failed serving http2 connections");
  EXPECT_THAT(capture.writes, ElementsAre("level=error msg=\"Failed serving http2 connections\"\n"));
}

TEST(NewLogMailer, RecipientAndSenderComeFromTheSettings) {
  struct Case {
    Env env;
    std::string recipient;
    std::string sender;
  };
  const Case cases[] = {
      {{}, "alerts@corvane.io", "noreply@"},
      {{{"EMAIL_DOMAIN", "corvane.test"}}, "alerts@corvane.io", "noreply@corvane.test"},
      {{{"EMAIL_DOMAIN", "corvane.test"}, {"ALERT_EMAIL", "oncall@corvane.test"}, {"ALERT_SENDER", "reconfig"}},
       "oncall@corvane.test", "reconfig@corvane.test"},
      {{{"ALERT_EMAIL", ""}, {"ALERT_SENDER", ""}}, "alerts@corvane.io", "noreply@"},
  };
  for (const auto& c : cases) {
    testing::TestSettings settings(c.env);
    testing::Capture capture;
    logging::Logger logger(capture.output());
    const auto mailer = std::make_shared<SubmissionMailer>(urls::Url{}, SenderAddress::fromSettings(settings.settings),
                                                           logger);
    const auto hook = newLogMailer(mailer, settings.settings, logger);
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(&hook->mailer(), mailer.get());
    EXPECT_EQ(hook->recipient(), c.recipient);
    EXPECT_EQ(SenderAddress::fromSettings(settings.settings).current(), c.sender);
    EXPECT_THAT(hook->levels(), ElementsAre(logging::Level::Panic, logging::Level::Fatal, logging::Level::Error));
    EXPECT_THAT(capture.writes, IsEmpty());
  }
}

}  // namespace
}  // namespace corvane::email
