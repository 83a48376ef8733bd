/*
 * Checks the time limit that network steps are given: when it passes, which reason it reports, and
 * when a waiting step should look again. A deadline combines a time limit, earlier limits added
 * later and an optional stop check; exceeded() gives the reason of whichever applies, or nothing.
 * The tests use the real clock, so they bracket values between two readings or sleep until at().
 */
#include "net_client/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane::netclient {
namespace {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;

TEST(Deadline, WithoutALimitNeverPasses) {
  const Deadline deadline;
  EXPECT_EQ(deadline.exceeded(), std::nullopt);
  // The latest time the clock can express stands for "no limit", so callers can compare or take
  // the minimum without a special case.
  EXPECT_EQ(deadline.at(), Clock::time_point::max());
  EXPECT_EQ(deadline.nextCheck(), Clock::time_point::max());
}

TEST(Deadline, PassesAfterItsTimeOutWithItsReason) {
  // The deadline reads the clock itself at some moment between these two readings, so at() must
  // lie between them, each plus 150ms.
  const auto before = Clock::now();
  const Deadline deadline(150ms, "timed out after 150ms");
  const auto after = Clock::now();
  EXPECT_GE(deadline.at(), before + 150ms);
  EXPECT_LE(deadline.at(), after + 150ms);
  EXPECT_EQ(deadline.nextCheck(), deadline.at());
  EXPECT_EQ(deadline.exceeded(), std::nullopt);
  // Sleeping until at() and no longer shows that the limit counts as passed once that time is
  // reached.
  std::this_thread::sleep_until(deadline.at());
  EXPECT_EQ(deadline.exceeded(), "timed out after 150ms");
}

TEST(Deadline, ATimeOutOfNothingOrLessHasPassedAlready) {
  EXPECT_EQ(Deadline(0ms, "zero").exceeded(), "zero");
  EXPECT_EQ(Deadline(-5ms, "negative").exceeded(), "negative");
  const Deadline negative(-5ms, "negative");
  const auto now = Clock::now();
  EXPECT_LE(negative.at(), now);
}

TEST(Deadline, AHugeTimeOutMeansNoLimit) {
  // Added to the current time, this would overflow a clock that counts in finer units and could
  // land in the past.
  const Deadline deadline(std::chrono::milliseconds::max(), "never");
  EXPECT_EQ(deadline.at(), Clock::time_point::max());
  EXPECT_EQ(deadline.exceeded(), std::nullopt);
}

TEST(Deadline, AnEarlierLimitTakesOverWithItsOwnReason) {
  Deadline deadline(1h, "timed out");
  const auto soon = Clock::now() + 1min;
  deadline.notAfter(soon, "the call's deadline passed");
  EXPECT_EQ(deadline.at(), soon);
  // A later one changes nothing.
  deadline.notAfter(soon + 1s, "later");
  EXPECT_EQ(deadline.at(), soon);
  deadline.notAfter(Clock::now() - 1ms, "the call's deadline passed");
  EXPECT_EQ(deadline.exceeded(), "the call's deadline passed");

  // An equal limit takes over too.
  Deadline tie(100ms, "timed out");
  const auto at = tie.at();
  // The time stays the same, so only the reason can show that the tie went to the later call.
  tie.notAfter(at, "the call's deadline passed");
  EXPECT_EQ(tie.at(), at);
  std::this_thread::sleep_until(at);
  EXPECT_EQ(tie.exceeded(), "the call's deadline passed");

  Deadline unlimited;
  unlimited.notAfter(Clock::now() - 1ms, "the call's deadline passed");
  EXPECT_EQ(unlimited.exceeded(), "the call's deadline passed");
}

TEST(Deadline, AStopCheckEndsTheStepFirstAndIsLookedAtOften) {
  std::atomic<bool> cancelled = false;
  Deadline deadline(1h, "timed out");
  // The lambda holds a reference to the flag, so the flag must outlive the deadline; it is
  // declared first for that.
  deadline.stopWhen([&]() -> std::optional<std::string> {
    if (cancelled) return "the call was cancelled";
    return std::nullopt;
  });
  EXPECT_EQ(deadline.exceeded(), std::nullopt);
  const auto before = Clock::now();
  const auto next = deadline.nextCheck();
  const auto after = Clock::now();
  // The limit is an hour away, so the next look is one interval from now, which lets a
  // cancellation be noticed early.
  EXPECT_GE(next, before + Deadline::kStopCheckInterval);
  EXPECT_LE(next, after + Deadline::kStopCheckInterval);
  cancelled = true;
  EXPECT_EQ(deadline.exceeded(), "the call was cancelled");

  // The stop check's reason comes before the time limit's.
  Deadline passed(0ms, "timed out");
  passed.stopWhen([] { return std::optional<std::string>("the call was cancelled"); });
  EXPECT_EQ(passed.exceeded(), "the call was cancelled");

  // A limit sooner than the next look is itself the next look.
  Deadline close(10ms, "timed out");
  close.stopWhen([] { return std::optional<std::string>(); });
  EXPECT_EQ(close.nextCheck(), close.at());
  std::this_thread::sleep_until(close.at());
  EXPECT_EQ(close.exceeded(), "timed out");
}

}  // namespace
}  // namespace corvane::netclient
