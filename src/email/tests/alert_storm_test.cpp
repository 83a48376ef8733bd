// Alert mail under a storm of errors and a slow relay: no log call waits for
// mail, every alert reaches the operator alone or counted in a digest, and a
// fatal entry is still mailed before the process ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "email/alert_message.h"
#include "email/log_mailer.h"
#include "email/tests/counting_alert_mail_stats.h"
#include "email/tests/test_support.h"
#include "testing/smtp_test_server.h"
#include "testing/temp_dir.h"

namespace corvane::email {
namespace {

using ::testing::ElementsAre;
using smtp::testing::Message;
using smtp::testing::ServerOptions;
using smtp::testing::SmtpTestServer;
using testing::Alerts;
using AlertsOut = testing::CountingAlertMailStats::AlertsOut;
using Mails = testing::CountingAlertMailStats::Mails;
using Clock = std::chrono::system_clock;

constexpr std::chrono::seconds kMailTime(30);

// The alerts the received mails carry: one for a single alert, the counts of
// its "By message:" lines for a digest; by message.
struct Tally {
  int alone = 0;
  int digests = 0;
  std::uint64_t digested = 0;
  std::map<std::string, std::uint64_t> byMessage;
};

Tally tally(const std::vector<Message>& messages) {
  static const std::regex digestSubject(R"(^Subject: Corvane API: \[\w+\] ([0-9]+) further alerts since )");
  static const std::regex singleSubject(R"(^Subject: Corvane API: \[\w+\] ([^\r]*)\r\n)");
  static const std::regex countLine(R"(^([0-9]+) \[\w+\] (.*)$)");
  Tally t;
  for (const auto& message : messages) {
    std::smatch match;
    if (std::regex_search(message.content, match, digestSubject)) {
      ++t.digests;
      const auto from = message.content.find("\r\nBy message:\r\n") + 15;
      const auto to = message.content.find("\r\n\r\n", from);
      std::istringstream lines(message.content.substr(from, to - from));
      std::uint64_t sum = 0;
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::smatch count;
        if (std::regex_match(line, count, countLine)) {
          t.byMessage[count[2]] += std::stoull(count[1]);
          sum += std::stoull(count[1]);
        }
      }
      EXPECT_EQ(sum, std::stoull(match[1])) << "a digest's counts add up to its subject's number";
      t.digested += sum;
    } else if (std::regex_search(message.content, match, singleSubject)) {
      ++t.alone;
      ++t.byMessage[match[1]];
    } else {
      ADD_FAILURE() << "not an alert: " << message.content;
    }
  }
  return t;
}

void open(const std::string& gate) { std::ofstream(gate) << "greet\n"; }

class AlertStormTest : public ::testing::Test {
 protected:
  corvane::testing::TempDir dir;
  const std::string gate = dir.file("greet");
};

TEST_F(AlertStormTest, ErrorsLoggedWhileTheRelayHasNotGreetedReturnAndAllReachTheOperator) {
  SmtpTestServer server(ServerOptions{.holdGreetingUntil = gate});
  testing::CountingAlertMailStats stats;
  Alerts alerts({{"SMTP_URL", "smtp://ops:s3cret@" + server.address()}, {"EMAIL_DOMAIN", "corvane.test"}}, {},
                &stats);
  alerts.logger.setLevel(logging::Level::Info);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&alerts, i] {
      for (int n = 0; n < kPerThread; ++n) {
        alerts.logger.withField("n", n).error("Failed in thread " + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Every log call has returned and every line is written, while the relay
  // has not greeted anyone yet: no call waited for mail, and none is out.
  ASSERT_FALSE(std::filesystem::exists(gate));
  EXPECT_EQ(alerts.capture.writes.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(stats.mails(), (Mails{.sent = 0, .failed = 0}));

  open(gate);
  ASSERT_TRUE(alerts.hook->flush(kMailTime));
  // The first two went to the two senders; everything after them waited in
  // one digest, sent as soon as a sender was free.
  const auto received = server.waitForSessions(3);
  ASSERT_EQ(received.messages.size(), 3u);
  Tally t = tally(received.messages);
  EXPECT_EQ(t.alone, 2);
  EXPECT_EQ(t.digests, 1);
  EXPECT_EQ(t.alone + t.digested, static_cast<std::uint64_t>(kThreads * kPerThread));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(t.byMessage["Failed in thread " + std::to_string(i)], static_cast<std::uint64_t>(kPerThread)) << i;
  }
  EXPECT_EQ(stats.alerts(), (AlertsOut{.mailed = 2, .digested = 398, .failed = 0}));
  EXPECT_EQ(stats.mails(), (Mails{.sent = 3, .failed = 0}));
}

// Past the burst, alerts wait for the rate in the digest even with a sender
// free; the digest goes out when the rate allows (here: when flushed).
TEST_F(AlertStormTest, PastTheBurstAlertsGoIntoTheDigestWhichIsMailedAsItsOwnMessage) {
  SmtpTestServer server;
  testing::CountingAlertMailStats stats;
  Alerts alerts({{"SMTP_URL", "smtp://ops:s3cret@" + server.address()}, {"EMAIL_DOMAIN", "corvane.test"}}, {},
                &stats, AlertLimits{.senders = 1, .burst = 2, .refill = std::chrono::hours(1)});
  const Clock::time_point t0 = Clock::from_time_t(1766030400);
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  for (int s = 1; s <= 2; ++s) {
    EXPECT_EQ(alerts.hook->fire({.time = at(s), .level = logging::Level::Error, .message = "Failed alone", .fields = {}}),
              std::nullopt);
    ASSERT_TRUE(alerts.hook->flush(kMailTime));
  }
  alerts.hook->fire({.time = at(3), .level = logging::Level::Error, .message = "Failed later",
                     .fields = {{"device", "d1"}}});
  alerts.hook->fire({.time = at(4), .level = logging::Level::Error, .message = "Failed later",
                     .fields = {{"device", "d2"}}});
  EXPECT_EQ(stats.alerts(), (AlertsOut{.mailed = 2, .digested = 0, .failed = 0}));
  ASSERT_TRUE(alerts.hook->flush(kMailTime));

  const auto received = server.waitForSessions(3);
  ASSERT_EQ(received.messages.size(), 3u);
  EXPECT_EQ(received.messages[0].content,
            "Subject: Corvane API: [error] Failed alone\r\nFrom: noreply@corvane.test\r\n\r\n" + alertTime(at(1)) +
                " - Failed alone\r\nmap[]\r\n");
  EXPECT_EQ(received.messages[2].content,
            "Subject: Corvane API: [error] 2 further alerts since " + alertTime(at(3)) + "\r\n"
            "From: noreply@corvane.test\r\n"
            "\r\n"
            "2 further alerts from " + alertTime(at(3)) + " to " + alertTime(at(4)) +
                ", gathered while alert mail was busy or over its rate.\r\n"
            "\r\n"
            "By message:\r\n"
            "2 [error] Failed later\r\n"
            "\r\n"
            "In full:\r\n"
            "\r\n" +
                alertTime(at(3)) + " - Failed later\r\n"
            "map[device:d1]\r\n"
            "\r\n" +
                alertTime(at(4)) + " - Failed later\r\n"
            "map[device:d2]\r\n");
  EXPECT_EQ(stats.alerts(), (AlertsOut{.mailed = 2, .digested = 2, .failed = 0}));
}

// A fatal entry ends the process right after its line: its mail, and the
// digest pending at that moment, are out before the exit.
TEST_F(AlertStormTest, AFatalEntryIsMailedWithThePendingDigestBeforeTheProcessEnds) {
  SmtpTestServer server;
  testing::CountingAlertMailStats stats;
  Alerts alerts({{"SMTP_URL", "smtp://ops:s3cret@" + server.address()}, {"EMAIL_DOMAIN", "corvane.test"}}, {},
                &stats, AlertLimits{.burst = 1, .refill = std::chrono::hours(1)});
  alerts.logger.setLevel(logging::Level::Info);
  std::optional<AlertsOut> atExit;
  alerts.onExit = [&] { atExit = stats.alerts(); };

  alerts.logger.error("Failed first");
  ASSERT_TRUE(alerts.hook->flush(kMailTime));
  alerts.logger.error("Failed again");  // over the rate: into the digest
  alerts.logger.error("Failed again");
  alerts.logger.fatal("Failed listening");

  EXPECT_THAT(alerts.exits, ElementsAre(1));
  EXPECT_EQ(atExit, (AlertsOut{.mailed = 2, .digested = 2, .failed = 0}));
  Tally t = tally(server.waitForSessions(3).messages);
  EXPECT_EQ(t.byMessage["Failed first"], 1u);
  EXPECT_EQ(t.byMessage["Failed again"], 2u);
  EXPECT_EQ(t.byMessage["Failed listening"], 1u);
}

// A relay that never answers holds the end of the process only for the
// fatal wait; the failure is reported and the line still written.
TEST_F(AlertStormTest, AFatalEntryWaitsForItsMailOnlyWithinItsBound) {
  SmtpTestServer server(ServerOptions{.silent = true});
  Alerts alerts({{"SMTP_URL", "smtp://ops:s3cret@" + server.address()}, {"EMAIL_DOMAIN", "corvane.test"}},
                smtp::Options{.ioTimeout = std::chrono::seconds(2)}, nullptr,
                AlertLimits{.fatalWait = std::chrono::milliseconds(300)});
  alerts.logger.setLevel(logging::Level::Info);
  alerts.logger.fatal("Failed listening");
  EXPECT_THAT(alerts.capture.writes, ElementsAre("Failed to fire hook: the alert mail was not sent within 300 ms\n",
                                                 "level=fatal msg=\"Failed listening\"\n"));
  EXPECT_THAT(alerts.exits, ElementsAre(1));
  // The mail's own thread gives up at the SMTP time-out.
  EXPECT_TRUE(alerts.hook->flush(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace corvane::email
