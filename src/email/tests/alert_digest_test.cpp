#include "email/alert_digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "email/alert_message.h"

namespace corvane::email {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

logging::Entry entryAt(Clock::time_point time, std::string message, logging::Fields fields = {},
                       logging::Level level = logging::Level::Error) {
  return {.time = time, .level = level, .message = std::move(message), .fields = std::move(fields)};
}

// The counts of a digest's "By message:" section summed: every entry added
// is counted there, by message or among the others.
std::uint64_t countedEntries(const std::string& text) {
  const auto from = text.find("\r\nBy message:\r\n");
  const auto to = text.find("\r\n\r\n", from + 2);
  std::uint64_t sum = 0;
  const std::string counts = text.substr(from, to - from);
  const std::regex line("\r\n([0-9]+) ");
  for (auto it = std::sregex_iterator(counts.begin(), counts.end(), line); it != std::sregex_iterator(); ++it) {
    sum += std::stoull((*it)[1]);
  }
  return sum;
}

TEST(AlertDigest, TheTextCountsByMessageAndShowsTheFirstEntriesWithinTheirBounds) {
  const AlertLimits limits{.countedMessages = 2, .countedMessageBytes = 24, .entriesInFull = 2, .entryBytes = 64};
  const Clock::time_point t0 = Clock::from_time_t(1766030400);  // any fixed time
  AlertDigest digest(limits);
  EXPECT_TRUE(digest.empty());
  digest.add(entryAt(t0 + std::chrono::seconds(1), "Failed reconfiguring device",
                     {{"device", "d1"}, {"error", "store: UNAVAILABLE"}}));
  digest.add(entryAt(t0 + std::chrono::seconds(2), "Failed reconfiguring device", {{"device", "d2"}}));
  digest.add(entryAt(t0 + std::chrono::seconds(3), "Failed announcing"));
  digest.add(entryAt(t0 + std::chrono::seconds(4), "Failed\r\nwith a line end"));
  digest.add(entryAt(t0 + std::chrono::seconds(5), "Failed reconfiguring device", {{"device", "d3"}}));
  EXPECT_EQ(digest.entries(), 5u);

  const std::string t1 = alertTime(t0 + std::chrono::seconds(1));
  const std::string t2 = alertTime(t0 + std::chrono::seconds(2));
  const std::string t5 = alertTime(t0 + std::chrono::seconds(5));
  // The first entry's body is 88 bytes: cut to 64.
  EXPECT_EQ(digest.render("Corvane API", "noreply@corvane.test"),
            "Subject: Corvane API: [error] 5 further alerts since " + t1 + "\r\n"
            "From: noreply@corvane.test\r\n"
            "\r\n"
            "5 further alerts from " + t1 + " to " + t5 +
                ", gathered while alert mail was busy or over its rate.\r\n"
            "\r\n"
            "By message:\r\n"
            "3 [error] Failed reconfiguring dev...\r\n"
            "1 [error] Failed announcing\r\n"
            "1 with other messages\r\n"
            "\r\n"
            "The first 2 of 5 in full:\r\n"
            "\r\n" +
                t1 + " - Failed reconfiguring device\r\n"
            "map[device:d1 e... (24 more bytes)\r\n"
            "\r\n" +
                t2 + " - Failed reconfiguring device\r\n"
            "map[device:d2]");
}

TEST(AlertDigest, AllEntriesShownWhenFewAndTheSubjectTakesTheMostSevereLevel) {
  const Clock::time_point t0 = Clock::from_time_t(1766030400);
  const AlertLimits limits;
  AlertDigest digest(limits);
  digest.add(entryAt(t0, "Failed once"));
  digest.add(entryAt(t0, "Failed listening", {}, logging::Level::Fatal));
  const std::string t = alertTime(t0);
  EXPECT_EQ(digest.render("Corvane API", "noreply@"),
            "Subject: Corvane API: [fatal] 2 further alerts since " + t + "\r\n"
            "From: noreply@\r\n"
            "\r\n"
            "2 further alerts from " + t + " to " + t + ", gathered while alert mail was busy or over its rate.\r\n"
            "\r\n"
            "By message:\r\n"
            "1 [error] Failed once\r\n"
            "1 [fatal] Failed listening\r\n"
            "\r\n"
            "In full:\r\n"
            "\r\n" +
                t + " - Failed once\r\n"
            "map[]\r\n"
            "\r\n" +
                t + " - Failed listening\r\n"
            "map[]");
}

// However many and however large the entries, the digest keeps its bounds,
// and every entry is still counted.
TEST(AlertDigest, AStormOfDistinctLargeEntriesStaysWithinItsBoundsAndIsCountedWhole) {
  const AlertLimits limits;
  const Clock::time_point t0 = Clock::from_time_t(1766030400);
  const std::string large(10'000, 'x');
  AlertDigest digest(limits);
  constexpr int kEntries = 2'000;
  for (int i = 0; i < kEntries; ++i) {
    digest.add(entryAt(t0, "Failed " + std::to_string(i) + " " + large, {{"payload", large}}));
  }
  const std::string text = digest.render("Corvane API", "noreply@corvane.test");
  EXPECT_EQ(countedEntries(text), static_cast<std::uint64_t>(kEntries));
  EXPECT_THAT(text, HasSubstr("\r\n" + std::to_string(kEntries - limits.countedMessages) + " with other messages\r\n"));
  const std::size_t bound = 1024 + limits.countedMessages * (limits.countedMessageBytes + 64) +
                            limits.entriesInFull * (limits.entryBytes + 64);
  EXPECT_LE(text.size(), bound);
}

}  // namespace
}  // namespace corvane::email
