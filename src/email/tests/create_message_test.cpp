#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "email/log_mailer.h"
#include "email/tests/test_support.h"
#include "smtp/client.h"

namespace corvane::email {
namespace {

using namespace std::chrono;

// Local time is two hours ahead of UTC while a test runs.
class CreateMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "TEST-2", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST_F(CreateMessageTest, MessageTextByteForByte) {
  struct Case {
    logging::Entry entry;
    std::string from;
    std::string text;
  };
  const Case cases[] = {
      {{utc(2024, 3, 5, 7, 8, 9), logging::Level::Error, "Failed serving http2 connections",
        {{"error", "accept tcp [::]:3000: use of closed network connection"}}},
       "noreply@corvane.test",
       "Subject: Corvane API: [error] Failed serving http2 connections\r\n"
       "From: noreply@corvane.test\r\n"
       "\r\n"
       "20240305 09:08:09 - Failed serving http2 connections\r\n"
       "map[error:accept tcp [::]:3000: use of closed network connection]"},
      {{utc(2023, 12, 31, 23, 30, 0) + milliseconds(999), logging::Level::Fatal, "Failed listening",
        {{"port", "3000"}, {"component", "service"}, {"addr", "0.0.0.0"}}},
       "ops@",
       "Subject: Corvane API: [fatal] Failed listening\r\n"
       "From: ops@\r\n"
       "\r\n"
       "20240101 01:30:00 - Failed listening\r\n"
       "map[addr:0.0.0.0 component:service port:3000]"},
      {{utc(2024, 7, 1, 0, 0, 5), logging::Level::Panic, "", {}},
       "noreply@corvane.test",
       "Subject: Corvane API: [panic] \r\n"
       "From: noreply@corvane.test\r\n"
       "\r\n"
       "20240701 02:00:05 - \r\n"
       "map[]"},
      {{utc(2024, 7, 1, 12, 0, 0), static_cast<logging::Level>(42), "odd", {{"B", "upper"}, {"a", "lower"}}},
       "x@y",
       "Subject: Corvane API: [unknown] odd\r\n"
       "From: x@y\r\n"
       "\r\n"
       "20240701 14:00:00 - odd\r\n"
       "map[B:upper a:lower]"},
  };
  for (const auto& c : cases) EXPECT_EQ(createMessage(c.entry, kAppName, c.from), c.text);
}

// The fields as the logger hands them over: errors as their message, numbers
// in decimal, booleans as true or false.
TEST_F(CreateMessageTest, FieldsAsTheLoggerPrintsThem) {
  struct Recorder : logging::Hook {
    std::span<const logging::Level> levels() const override { return errorOnly; }
    std::optional<std::string> fire(const logging::Entry& entry) override {
      entries.push_back(entry);
      return std::nullopt;
    }
    std::array<logging::Level, 1> errorOnly{logging::Level::Error};
    std::vector<logging::Entry> entries;
  };
  testing::Capture capture;
  logging::Logger logger(capture.output());
  auto recorder = std::make_shared<Recorder>();
  logger.addHook(recorder);

  logger.component("ReconfigGrpcServer")
      .withError(Error::local("NOT_FOUND: device d-1"))
      .withField("chunks", 3)
      .withField("retry", false)
      .error("Failed looking up device");
  logger.error("Failed without fields");

  ASSERT_EQ(recorder->entries.size(), 2u);
  auto entry = recorder->entries[0];
  entry.time = utc(2024, 2, 29, 10, 11, 12);
  EXPECT_EQ(createMessage(entry, kAppName, "noreply@corvane.test"),
            "Subject: Corvane API: [error] Failed looking up device\r\n"
            "From: noreply@corvane.test\r\n"
            "\r\n"
            "20240229 12:11:12 - Failed looking up device\r\n"
            "map[chunks:3 component:ReconfigGrpcServer error:NOT_FOUND: device d-1 retry:false]");
  EXPECT_THAT(createMessage(recorder->entries[1], kAppName, "noreply@corvane.test"),
              ::testing::EndsWith(" - Failed without fields\r\nmap[]"));
}

}  // namespace
}  // namespace corvane::email
