// The arithmetic of the rate ramp and the verdicts of the stop rules.
#include "reconfig_cli/stop_rules.h"

#include <gtest/gtest.h>

#include "reconfig_cli/rate_ramp.h"

namespace corvane::reconfigcli {
namespace {

using namespace std::chrono_literals;

// Each row gives start, factor, every and cap, then the successes so far. The start is multiplied
// by the factor once for each full `every` successes: with {1, 2.0, 10, 100}, 19 successes make
// one step and the rate 2, and the 20th makes the second step and the rate 4.
TEST(RateRamp, GrowsByTheFactorAtEachStepUpToTheCap) {
  struct Case {
    RateRamp ramp;
    std::size_t succeeded;
    double rate;
  };
  const Case cases[] = {
      {{1, 2.0, 10, 100}, 0, 1},
      {{1, 2.0, 10, 100}, 9, 1},
      {{1, 2.0, 10, 100}, 10, 2},
      {{1, 2.0, 10, 100}, 19, 2},
      {{1, 2.0, 10, 100}, 20, 4},
      {{1, 2.0, 10, 100}, 60, 64},
      {{1, 2.0, 10, 100}, 70, 100},  // 128 capped
      {{1, 2.0, 10, 100}, 1'000'000'000, 100},
      {{5, 1.5, 3, 50}, 2, 5},
      {{5, 1.5, 3, 50}, 3, 7.5},
      {{5, 1.5, 3, 50}, 6, 11.25},
      {{5, 1.5, 3, 50}, 17, 37.96875},  // 5 × 1.5^5
      {{5, 1.5, 3, 50}, 18, 50},        // 56.95… capped
      {{10, 100.0, 1, 10}, 5, 10},      // starts at the cap
      {{3, 2.0, 1, 7}, 1, 6},
      {{3, 2.0, 1, 7}, 2, 7},
      {{1, 1.01, 1, 65535}, std::size_t(-1), 65535},  // the loop ends at the cap
  };
  for (const auto& c : cases) {
    // Compares within four units in the last place, as repeated multiplication need not give the
    // exact decimal.
    EXPECT_DOUBLE_EQ(rampedRate(c.ramp, c.succeeded), c.rate)
        << c.ramp.start << " x" << c.ramp.factor << " every " << c.ramp.every << " up to " << c.ramp.cap << " after "
        << c.succeeded;
  }
}

TEST(RateRamp, SpacesTheStartsByTheRate) {
  EXPECT_EQ(startSpacing(1), 1s);
  EXPECT_EQ(startSpacing(4), 250ms);
  EXPECT_EQ(startSpacing(7.5), 133'333'333ns);
  EXPECT_EQ(startSpacing(65535), 15'259ns);
}

// A count goes up to 65535 and a percentage up to 100, both inclusive. Leading zeros are accepted;
// a sign, a fraction, a space or a second % makes the whole text invalid.
TEST(StopRules, ReadsACountOrAPercentage) {
  struct Case {
    std::string text;
    std::optional<FailureLimit> limit;
  };
  const Case cases[] = {
      {"0", FailureLimit{0, false}},   {"3", FailureLimit{3, false}},     {"65535", FailureLimit{65535, false}},
      {"0%", FailureLimit{0, true}},   {"10%", FailureLimit{10, true}},   {"100%", FailureLimit{100, true}},
      {"007", FailureLimit{7, false}}, {"65536", std::nullopt},           {"101%", std::nullopt},
      {"", std::nullopt},              {"%", std::nullopt},               {"-1", std::nullopt},
      {"2.5%", std::nullopt},          {"10 %", std::nullopt},            {"ten", std::nullopt},
      {"99999999999", std::nullopt},   {"5%%", std::nullopt},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so that the check for "" below shows that a valid text leaves no error
    // behind.
    std::string error;
    const auto limit = parseFailureLimit(c.text, error);
    // Must be an ASSERT: the lines below read both optionals, and a mismatch would read an empty
    // one.
    ASSERT_EQ(limit.has_value(), c.limit.has_value()) << c.text;
    if (limit) {
      EXPECT_EQ(limit->value, c.limit->value) << c.text;
      EXPECT_EQ(limit->percent, c.limit->percent) << c.text;
      EXPECT_EQ(error, "") << c.text;
    } else {
      // Every rejected text gets the same message, with the text quoted as given, even when it is
      // empty.
      EXPECT_EQ(error, "--max-failures: \"" + c.text +
                           "\" is neither a number of devices (0 to 65535) nor a percentage (0% to 100%)")
          << c.text;
    }
  }
}

// The last three counts belong to rollouts with --confirm, so rows without it leave them at 0.
RolloutTally tally(std::size_t changed, std::size_t unchanged, std::size_t failed, std::size_t applied = 0,
                   std::size_t notApplied = 0, std::size_t moved = 0) {
  RolloutTally t;
  t.changed = changed;
  t.unchanged = unchanged;
  t.failed = failed;
  t.applied = applied;
  t.notApplied = notApplied;
  t.moved = moved;
  return t;
}

// Not succeeded is failed + notApplied + moved; finished is the sum of all six counts. In tally(0,
// 5, 0, 3, 2, 1) that is 0 + 2 + 1 = 3 of 11, or 27.3%. The limit itself is still allowed; only
// going over it stops the rollout.
TEST(StopRules, StopsWhenMoreDevicesThanAllowedDidNotSucceed) {
  struct Case {
    std::string limit;
    // Applies to percentages only, and reaching it is enough: one failure in 3 finished devices is
    // judged when the minimum is 3.
    std::size_t minFinished;
    RolloutTally tally;
    std::optional<std::string> verdict;
  };
  const Case cases[] = {
      {"0", 10, tally(5, 5, 0), std::nullopt},
      {"0", 10, tally(0, 0, 1), "1 device did not succeed, more than --max-failures 0"},
      {"2", 10, tally(3, 0, 2), std::nullopt},
      {"2", 10, tally(0, 0, 3), "3 devices did not succeed, more than --max-failures 2"},
      // With --confirm, not applied and moved count as not succeeded; a count needs no minimum.
      {"2", 100, tally(0, 4, 1, 6, 1, 1), "3 devices did not succeed, more than --max-failures 2"},
      {"2", 100, tally(0, 4, 0, 6, 1, 1), std::nullopt},
      // A percentage waits for the minimum, then compares with the devices finished.
      {"10%", 10, tally(0, 0, 9), std::nullopt},
      {"10%", 10, tally(8, 0, 1), std::nullopt},
      {"10%", 10, tally(9, 0, 1), std::nullopt},  // 10% is not more than 10%
      {"10%", 10, tally(8, 0, 2), "2 of 10 finished devices did not succeed (20.0%), more than --max-failures 10%"},
      {"10%", 10, tally(0, 5, 0, 3, 2, 1), "3 of 11 finished devices did not succeed (27.3%), more than --max-failures 10%"},
      {"0%", 1, tally(0, 0, 1), "1 of 1 finished devices did not succeed (100.0%), more than --max-failures 0%"},
      {"0%", 0, tally(0, 0, 0), std::nullopt},
      {"100%", 1, tally(0, 0, 50), std::nullopt},
      {"33%", 3, tally(2, 0, 1), "1 of 3 finished devices did not succeed (33.3%), more than --max-failures 33%"},
  };
  for (const auto& c : cases) {
    std::string error;
    // The first field is the canary size; 0 leaves it out, as failureVerdict is tested alone here.
    const StopRules rules{0, parseFailureLimit(c.limit, error), c.minFinished};
    EXPECT_EQ(failureVerdict(rules, c.tally), c.verdict) << c.limit << " after " << c.tally.done();
  }
  // Default rules set no limit, so even 100 failures out of 100 give no verdict.
  EXPECT_EQ(failureVerdict(StopRules{}, tally(0, 0, 100)), std::nullopt);
}

// Unchanged and applied devices count as succeeded. The total in the message is the number of
// devices finished, while --canary shows the configured size, so the two differ when the list is
// shorter.
TEST(StopRules, TheCanaryGoesOnOnlyWhenAllItsDevicesSucceeded) {
  const StopRules rules{3};
  EXPECT_EQ(canaryVerdict(rules, tally(1, 2, 0)), std::nullopt);
  EXPECT_EQ(canaryVerdict(rules, tally(0, 1, 0, 2)), std::nullopt);
  EXPECT_EQ(canaryVerdict(rules, tally(2, 0, 1)), "1 of the 3 canary devices did not succeed (--canary 3)");
  EXPECT_EQ(canaryVerdict(rules, tally(0, 1, 0, 0, 1, 1)), "2 of the 3 canary devices did not succeed (--canary 3)");
  // A list shorter than the canary.
  EXPECT_EQ(canaryVerdict(rules, tally(0, 1, 1)), "1 of the 2 canary devices did not succeed (--canary 3)");
}

}  // namespace
}  // namespace corvane::reconfigcli
