// The built server's alert mail under a storm of failing calls and a relay
// that has not greeted: calls go on answering, and every error line reaches
// the operator, alone or counted in a digest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/running_server.h"
#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "testing/smtp_test_server.h"
#include "testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace reconfigpb = corvane::reconfig::v1;

// The alerts a mail carries: 1 for a single alert, the number in a digest's subject.
std::uint64_t alertsIn(const std::string& content) {
  static const std::regex digest(R"(^Subject: Corvane API: \[\w+\] ([0-9]+) further alerts since )");
  std::smatch match;
  if (std::regex_search(content, match, digest)) return std::stoull(match[1]);
  return 1;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(AlertsTest, AStormOfFailingCallsWithASlowRelayKeepsTheServerAnsweringAndLosesNoAlert) {
  fakes::FakeStore store;  // knows no device: every ReconfigureDevice is an error line
  fakes::LoopbackServer peers{{&store}};
  testing::TempDir dir;
  const std::string gate = dir.file("greet");
  smtp::testing::SmtpTestServer mail({.holdGreetingUntil = gate});
  testing::RunningServer server({{"STORE_URL", "http://" + peers.address()},
                                 {"SMTP_URL", "smtp://ops:s3cret@" + mail.address()},
                                 {"EMAIL_DOMAIN", "corvane.test"},
                                 {"TZ", "UTC"}});
  auto client = reconfigpb::Reconfig::NewStub(server.channel());

  std::atomic<bool> storming{true};
  std::atomic<int> noopsAnswered{0};
  std::vector<std::string> noopFailures;
  std::thread noops([&] {
    while (storming) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
      reconfigpb::NoopResponse response;
      const grpc::Status status = client->Noop(&context, reconfigpb::NoopRequest(), &response);
      if (status.ok()) {
        ++noopsAnswered;
      } else {
        noopFailures.push_back(status.error_message());
      }
    }
  });

  constexpr int kThreads = 16;
  constexpr int kCalls = 25;
  std::vector<std::thread> callers;
  std::atomic<int> notFound{0};
  std::mutex mutex;
  std::vector<std::string> otherAnswers;
  for (int i = 0; i < kThreads; ++i) {
    callers.emplace_back([&, i] {
      for (int n = 0; n < kCalls; ++n) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        reconfigpb::ReconfigureDeviceRequest request;
        request.set_device_id("dev-missing-" + std::to_string(i) + "-" + std::to_string(n));
        reconfigpb::ReconfigureDeviceResponse response;
        const grpc::Status status = client->ReconfigureDevice(&context, request, &response);
        if (status.error_code() == grpc::StatusCode::NOT_FOUND) {
          ++notFound;
        } else {
          std::lock_guard lock(mutex);
          otherAnswers.push_back(std::to_string(status.error_code()) + ": " + status.error_message());
        }
      }
    });
  }
  // The server's standard error is read only while the test waits on it:
  // read it throughout the storm, so that its lines are not held up.
  std::thread finished([&] {
    for (auto& caller : callers) caller.join();
    storming = false;
  });
  while (storming) server.process().waitForStderr("\n(never written)\n", std::chrono::milliseconds(100));
  finished.join();
  noops.join();

  // Every failing call was answered, and Noops went on answering, while the
  // relay had not yet greeted anyone.
  ASSERT_FALSE(std::filesystem::exists(gate));
  EXPECT_EQ(notFound, kThreads * kCalls);
  EXPECT_THAT(otherAnswers, ::testing::IsEmpty());
  EXPECT_GT(noopsAnswered, 0);
  EXPECT_THAT(noopFailures, ::testing::IsEmpty());

  std::ofstream(gate) << "greet\n";
  // Two alerts went to the senders, the rest into one digest.
  const auto received = mail.waitForSessions(3);
  server.process().sendSignal(SIGINT);
  const auto result = server.process().wait();
  ASSERT_EQ(result.exitCode, 0) << result.err;

  std::uint64_t alerts = 0;
  for (const auto& message : received.messages) alerts += alertsIn(message.content);
  EXPECT_EQ(received.messages.size(), 3u);
  EXPECT_EQ(alerts, count(result.err, "level=error "));
  EXPECT_EQ(count(result.err, "level=error msg=\"Failed looking up device\""),
            static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_THAT(result.err, ::testing::Not(::testing::HasSubstr("Failed to fire hook")));
}

}  // namespace
}  // namespace corvane::app
