#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "email/log_mailer.h"
#include "email/mailer.h"
#include "email/tests/counting_alert_mail_stats.h"
#include "email/tests/test_support.h"
#include "testing/smtp_test_server.h"
#include "testing/loopback.h"
#include "testing/test_certificates.h"

namespace corvane::email {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using smtp::testing::Received;
using smtp::testing::ServerOptions;
using smtp::testing::SmtpTestServer;
using corvane::testing::TestCertificates;
using Env = std::map<std::string, std::string>;

// Ample time for the alerts under way to go out to a loopback server.
constexpr std::chrono::seconds kMailTime(10);

// The delivered text with its time stamp (the 17 characters after the empty
// line) replaced by "<time>", which must have the form "YYYYMMDD hh:mm:ss".
std::string withoutTimeStamp(const std::string& content) {
  const auto body = content.find("\r\n\r\n");
  if (body == std::string::npos || content.size() < body + 4 + 17) return content;
  const std::string stamp = content.substr(body + 4, 17);
  EXPECT_THAT(stamp, MatchesRegex("[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  return content.substr(0, body + 4) + "<time>" + content.substr(body + 4 + 17);
}

using testing::Alerts;

class LogMailerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls = std::make_unique<TestCertificates>();
    trustedCa = tls->authority("trusted-ca");
    localServer = tls->server("local", trustedCa, {"DNS:localhost", "IP:127.0.0.1"});
  }
  static void TearDownTestSuite() { tls.reset(); }

  static inline std::unique_ptr<TestCertificates> tls;
  static inline std::string trustedCa;
  static inline TestCertificates::ServerFiles localServer;
};

TEST_F(LogMailerTest, AnErrorLoggedArrivesAsTheAlertMessage) {
  enum class Via { Submission, SendGrid };
  struct Case {
    std::string name;
    Via via;
    bool tls;
  };
  const Case cases[] = {
      {"submission server on localhost", Via::Submission, false},
      {"submission server with STARTTLS", Via::Submission, true},
      {"SendGrid relay on localhost", Via::SendGrid, false},
      {"SendGrid relay with STARTTLS", Via::SendGrid, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions serverOptions;
    if (c.tls) {
      serverOptions.certificate = localServer.certificate;
      serverOptions.key = localServer.key;
      serverOptions.authRequiresTls = true;
    }
    SmtpTestServer server(serverOptions);
    const std::string hostPort = "localhost:" + std::to_string(server.port());
    Env env{{"EMAIL_DOMAIN", "corvane.test"}};
    std::string user;
    std::string password;
    std::string trace;
    if (c.via == Via::Submission) {
      env["SMTP_URL"] = "smtp://ops:s3cret@" + hostPort + "/ignored?also=ignored";
      env["ALERT_EMAIL"] = "oncall@corvane.test";
      env["ALERT_SENDER"] = "reconfig";
      user = "ops", password = "s3cret", trace = "SubmissionMailer:SendEmail()";
    } else {
      env["SENDGRID_USERNAME"] = "apikey";
      env["SENDGRID_PASSWORD"] = "SG.key";
      env["SENDGRID_RELAY"] = hostPort;
      user = "apikey", password = "SG.key", trace = "SendGridMailer:SendEmail()";
    }
    const std::string to = c.via == Via::Submission ? "oncall@corvane.test" : "alerts@corvane.io";
    const std::string from = c.via == Via::Submission ? "reconfig@corvane.test" : "noreply@corvane.test";
    Alerts alerts(env, smtp::Options{.caFile = trustedCa});
    ASSERT_NE(alerts.hook, nullptr);

    alerts.logger.withError(Error::local("accept tcp [::]:3000: use of closed network connection"))
        .withField("port", 3000)
        .error("Failed serving http2 connections");
    ASSERT_TRUE(alerts.hook->flush(kMailTime));

    // The mail goes out on a sender thread: its trace line may come after the error's.
    EXPECT_THAT(alerts.capture.writes,
                UnorderedElementsAre("level=trace msg=\"" + trace + "\" to=" + to + "\n",
                            "level=error msg=\"Failed serving http2 connections\" error=\"accept tcp [::]:3000: use of "
                            "closed network connection\" port=3000\n"));
    const Received received = server.waitForSessions(1);
    ASSERT_EQ(received.auths.size(), 1u);
    EXPECT_EQ(received.auths[0].login, user);
    EXPECT_EQ(received.auths[0].password, password);
    EXPECT_EQ(received.auths[0].tls, c.tls);
    ASSERT_EQ(received.messages.size(), 1u);
    EXPECT_EQ(received.messages[0].tls, c.tls);
    EXPECT_EQ(received.messages[0].mailFrom, from);
    EXPECT_THAT(received.messages[0].recipients, ElementsAre(to));
    EXPECT_EQ(withoutTimeStamp(received.messages[0].content),
              "Subject: Corvane API: [error] Failed serving http2 connections\r\n"
              "From: " + from + "\r\n"
              "\r\n"
              "<time> - Failed serving http2 connections\r\n"
              "map[error:accept tcp [::]:3000: use of closed network connection port:3000]\r\n");
    EXPECT_THAT(alerts.capture.all(), Not(HasSubstr(password)));
  }
}

TEST_F(LogMailerTest, OnlyPanicFatalAndErrorEntriesAreMailed) {
  SmtpTestServer server;
  Alerts alerts({{"SMTP_URL", "smtp://ops:s3cret@" + server.address()}, {"EMAIL_DOMAIN", "corvane.test"}});
  ASSERT_NE(alerts.hook, nullptr);

  alerts.logger.warn("Shutting down");
  alerts.logger.info("Listening");
  alerts.logger.debug("Decided");
  alerts.logger.trace("Noop()");
  alerts.logger.error("Failed once");
  alerts.logger.fatal("Failed listening");
  // The logger aborts the process after a panic line, so the hook is given
  // the panic entry directly.
  EXPECT_EQ(alerts.hook->fire({.time = std::chrono::system_clock::now(),
                               .level = logging::Level::Panic,
                               .message = "Failed badly",
                               .fields = {}}),
            std::nullopt);

  const Received received = server.waitForSessions(3);
  ASSERT_EQ(received.messages.size(), 3u);
  std::vector<std::string> subjects;
  for (const auto& message : received.messages) {
    subjects.push_back(message.content.substr(0, message.content.find("\r\n")));
  }
  EXPECT_THAT(subjects, UnorderedElementsAre("Subject: Corvane API: [error] Failed once",
                                             "Subject: Corvane API: [fatal] Failed listening",
                                             "Subject: Corvane API: [panic] Failed badly"));
  EXPECT_THAT(alerts.exits, ElementsAre(1));
}

TEST_F(LogMailerTest, AFailedSendIsReportedAndTheLineStillWritten) {
  SmtpTestServer server;
  const corvane::testing::RefusingPort refusingPort;
  const std::string refused = refusingPort.address();
  struct Case {
    std::string name;
    Env env;
    std::string failure;
  };
  const Case cases[] = {
      {"nothing listens", {{"SMTP_URL", "smtp://ops:s3cret@" + refused}, {"EMAIL_DOMAIN", "corvane.test"}},
       "Failed to fire hook: smtp: cannot connect to " + refused + ": Connection refused\n"},
      {"SMTP URL without a port", {{"SMTP_URL", "smtp://ops:s3cret@localhost"}, {"EMAIL_DOMAIN", "corvane.test"}},
       "Failed to fire hook: smtp: the server address \"localhost\" names no port\n"},
      {"empty email domain", {{"SMTP_URL", "smtp://ops:s3cret@" + server.address()}},
       "Failed to fire hook: smtp: MAIL FROM: 553 5.1.3 Error: malformed address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Alerts alerts(c.env);
    alerts.logger.setLevel(logging::Level::Info);
    alerts.logger.error("Failed serving http2 connections");
    alerts.logger.error("Failed again");
    ASSERT_TRUE(alerts.hook->flush(kMailTime));
    // Each alert is mailed alone by its own sender; their failures are
    // reported as they happen, after the lines.
    EXPECT_THAT(alerts.capture.writes,
                UnorderedElementsAre(c.failure, "level=error msg=\"Failed serving http2 connections\"\n", c.failure,
                                     "level=error msg=\"Failed again\"\n"));
    EXPECT_THAT(alerts.capture.all(), Not(HasSubstr("s3cret")));
  }
  // The server refused both sends of the last case at MAIL FROM.
  const Received received = server.waitForSessions(2);
  ASSERT_EQ(received.sessions.size(), 2u);
  for (const auto& session : received.sessions) {
    EXPECT_EQ(session.received,
              "EHLO localhost\r\nAUTH PLAIN AG9wcwBzM2NyZXQ=\r\nMAIL FROM:<noreply@> BODY=8BITMIME\r\nQUIT\r\n");
  }
  EXPECT_TRUE(received.messages.empty());
}

TEST_F(LogMailerTest, EveryAlertSentOrFailedIsCounted) {
  SmtpTestServer server;
  const corvane::testing::RefusingPort refusingPort;
  struct Case {
    std::string name;
    Env env;
    Env envAfterFirstAlert;  // changes to the environment once the first alert is out
    testing::CountingAlertMailStats::Mails mails;
    testing::CountingAlertMailStats::AlertsOut alertsOut;
  };
  const Case cases[] = {
      {"the server takes every alert",
       {{"SMTP_URL", "smtp://ops:s3cret@" + server.address()}, {"EMAIL_DOMAIN", "corvane.test"}},
       {},
       {.sent = 3, .failed = 0},
       {.mailed = 3, .digested = 0, .failed = 0}},
      {"nothing listens",
       {{"SMTP_URL", "smtp://ops:s3cret@" + refusingPort.address()}, {"EMAIL_DOMAIN", "corvane.test"}},
       {},
       {.sent = 0, .failed = 3},
       {.mailed = 0, .digested = 0, .failed = 3}},
      // An empty domain makes the sender "noreply@", which the server refuses at MAIL FROM.
      {"the server takes the first alert and refuses the others",
       {{"SMTP_URL", "smtp://ops:s3cret@" + server.address()}, {"EMAIL_DOMAIN", "corvane.test"}},
       {{"EMAIL_DOMAIN", ""}},
       {.sent = 1, .failed = 2},
       {.mailed = 1, .digested = 0, .failed = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CountingAlertMailStats stats;
    Alerts alerts(c.env, {}, &stats);
    ASSERT_NE(alerts.hook, nullptr);
    alerts.logger.setLevel(logging::Level::Info);
    alerts.logger.warn("Not an alert");
    alerts.logger.error("Failed once");
    ASSERT_TRUE(alerts.hook->flush(kMailTime));
    for (const auto& [name, value] : c.envAfterFirstAlert) alerts.settings.environment[name] = value;
    alerts.logger.error("Failed twice");
    alerts.logger.info("Not an alert either");
    // Panic entries are alerts too; the logger would abort the process.
    (void)alerts.hook->fire({.time = std::chrono::system_clock::now(),
                             .level = logging::Level::Panic,
                             .message = "Failed badly",
                             .fields = {}});
    ASSERT_TRUE(alerts.hook->flush(kMailTime));
    EXPECT_EQ(stats.mails(), c.mails);
    EXPECT_EQ(stats.alerts(), c.alertsOut);
    EXPECT_THAT(stats.unknownResults(), IsEmpty());
  }
  // Three alerts of the first case delivered, one of the last; its other two refused.
  EXPECT_EQ(server.waitForSessions(6).messages.size(), 4u);
}

TEST_F(LogMailerTest, TheEmailDomainIsReadAtEverySend) {
  SmtpTestServer server;
  Alerts alerts({{"SMTP_URL", "smtp://ops:s3cret@" + server.address()}, {"EMAIL_DOMAIN", "first.test"}});
  alerts.logger.error("one");
  ASSERT_TRUE(alerts.hook->flush(kMailTime));
  alerts.settings.environment["EMAIL_DOMAIN"] = "second.test";
  alerts.logger.error("two");

  const Received received = server.waitForSessions(2);
  ASSERT_EQ(received.messages.size(), 2u);
  EXPECT_EQ(received.messages[0].mailFrom, "noreply@first.test");
  EXPECT_THAT(received.messages[0].content, HasSubstr("\r\nFrom: noreply@first.test\r\n"));
  EXPECT_EQ(received.messages[1].mailFrom, "noreply@second.test");
  EXPECT_THAT(received.messages[1].content, HasSubstr("\r\nFrom: noreply@second.test\r\n"));
}

}  // namespace
}  // namespace corvane::email
