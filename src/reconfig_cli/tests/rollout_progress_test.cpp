// The progress line and the summary of a rollout, against a clock the test moves.
#include "reconfig_cli/rollout_progress.h"

#include <gtest/gtest.h>

namespace corvane::reconfigcli {
namespace {

using namespace std::chrono_literals;

// The arguments follow the order of the counts in the summary table. The last two default to zero
// because the progress line shows neither of them, so most calls can leave them out.
RolloutTally tally(std::size_t changed, std::size_t unchanged, std::size_t failed, std::size_t duplicates = 0,
                   std::size_t notTried = 0) {
  RolloutTally t;
  t.changed = changed;
  t.unchanged = unchanged;
  t.failed = failed;
  t.duplicates = duplicates;
  t.notTried = notTried;
  return t;
}

TEST(RolloutProgress, LineGivesTheCountsThePaceAndTheTimeLeft) {
  struct Case {
    RolloutTally tally;
    std::optional<std::size_t> total;
    std::chrono::duration<double> elapsed;
    const OutcomeNames* names;
    std::string line;
  };
  // The pace is the sum of changed, unchanged and failed over the elapsed time, and the time left
  // is what remains divided by that pace. For 7, 3 and 2 of 40 after 2 s, 12 done gives 6.0
  // calls/s, and 28 left takes 4.67 s, shown as 5s. Without a total, or with nothing done yet,
  // there is nothing to divide by, so the ETA is "?".
  const Case cases[] = {
      {tally(0, 0, 0), std::nullopt, 0s, &reconfigureNames(),
       "0/?  reconfigured 0  unchanged 0  failed 0  0.0 calls/s  ETA ?"},
      {tally(0, 0, 0), 40, 3s, &reconfigureNames(),
       "0/40  reconfigured 0  unchanged 0  failed 0  0.0 calls/s  ETA ?"},
      {tally(7, 3, 2), 40, 2s, &reconfigureNames(),
       "12/40  reconfigured 7  unchanged 3  failed 2  6.0 calls/s  ETA 5s"},
      {tally(7, 3, 2), std::nullopt, 2s, &reconfigureNames(),
       "12/?  reconfigured 7  unchanged 3  failed 2  6.0 calls/s  ETA ?"},
      // The time left is rounded up: 1 left at 3 a second is still "1s".
      {tally(1, 1, 1), 4, 1s, &reconfigureNames(), "3/4  reconfigured 1  unchanged 1  failed 1  3.0 calls/s  ETA 1s"},
      {tally(10, 0, 0), 25, 4s, &reconfigureNames(),
       "10/25  reconfigured 10  unchanged 0  failed 0  2.5 calls/s  ETA 6s"},
      {tally(5, 5, 0), 10, 3s, &reconfigureNames(),
       "10/10  reconfigured 5  unchanged 5  failed 0  3.3 calls/s  ETA 0s"},
      {tally(1, 0, 0), 1000, 2s, &reconfigureNames(),
       "1/1000  reconfigured 1  unchanged 0  failed 0  0.5 calls/s  ETA 1998s"},
      {tally(2, 1, 0), 6, 1500ms, &previewNames(),
       "3/6  would change 2  no change 1  failed 0  2.0 calls/s  ETA 2s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progressLine(c.tally, c.total, c.elapsed, *c.names), c.line);
  }
}

TEST(RolloutProgress, SummaryIsATableOfEveryCount) {
  // The devices row adds the devices not tried to the finished ones but leaves duplicates out: 7 +
  // 3 + 2 + 0 is 12, although 4 duplicates were skipped.
  EXPECT_EQ(summaryTable(tally(7, 3, 2, 4, 0), 2s, reconfigureNames()),
            "devices             12\n"
            "reconfigured        7\n"
            "unchanged           3\n"
            "failed              2\n"
            "skipped duplicates  4\n"
            "not tried           0\n"
            "elapsed             2.0s\n"
            "calls/s             6.0\n");
  // Devices not tried count as devices but not towards the pace: 0 + 1 + 1 + 5 gives 7 devices,
  // while 2 finished in 0.25 s gives 8.0 calls/s. The elapsed 0.25 s is expected as 0.2s, not
  // 0.3s.
  EXPECT_EQ(summaryTable(tally(0, 1, 1, 0, 5), 250ms, previewNames()),
            "devices             7\n"
            "would change        0\n"
            "no change           1\n"
            "failed              1\n"
            "skipped duplicates  0\n"
            "not tried           5\n"
            "elapsed             0.2s\n"
            "calls/s             8.0\n");
  // With no time elapsed the pace must come out as 0.0 rather than as the result of a division by
  // zero.
  EXPECT_EQ(summaryTable(tally(0, 0, 0), 0s, reconfigureNames()),
            "devices             0\n"
            "reconfigured        0\n"
            "unchanged           0\n"
            "failed              0\n"
            "skipped duplicates  0\n"
            "not tried           0\n"
            "elapsed             0.0s\n"
            "calls/s             0.0\n");
}

// With confirms set, the reconfigured devices are split into applied, not applied, moved and still
// confirming, so the changed count stays 0 here. Each count has a value of its own, so that a
// swapped column would show.
RolloutTally confirmedTally() {
  RolloutTally t = tally(0, 20, 3, 1, 2);
  t.confirms = true;
  t.applied = 90;
  t.notApplied = 4;
  t.moved = 1;
  t.confirming = 25;
  t.statusCalls = 260;
  t.reannouncements = 9;
  return t;
}

TEST(RolloutProgress, AConfirmedRolloutShowsHowTheReconfiguredDevicesEnded) {
  // Devices still confirming are shown but are not done yet: 90 + 4 + 1 + 20 + 3 is 118, without
  // the 25. That makes 118 / 4 = 29.5 calls/s, and the 82 left take 2.78 s, rounded up to 3s.
  EXPECT_EQ(progressLine(confirmedTally(), 200, 4s, reconfigureNames()),
            "118/200  applied 90  confirming 25  not applied 4  moved 1  unchanged 20  failed 3  29.5 calls/s  ETA 3s");
  // The table has no row for devices still confirming and does not add them to the total: 118 done
  // and 2 not tried make 120. The rows for status calls and re-announcements are absent from the
  // tables without confirmation above.
  EXPECT_EQ(summaryTable(confirmedTally(), 4s, reconfigureNames()),
            "devices             120\n"
            "applied             90\n"
            "not applied         4\n"
            "moved               1\n"
            "unchanged           20\n"
            "failed              3\n"
            "skipped duplicates  1\n"
            "not tried           2\n"
            "status calls        260\n"
            "re-announcements    9\n"
            "elapsed             4.0s\n"
            "calls/s             29.5\n");
}

// Drives a progress with a clock that only moves when told to, and keeps what it writes.
class ProgressAt {
 public:
  // Both callbacks capture this, so a copied or moved ProgressAt would still read the clock and
  // fill the text of the original. The names are kept by address and must outlive the object.
  ProgressAt(bool terminal, std::chrono::milliseconds period, const OutcomeNames& names = reconfigureNames())
      : progress_({&names, terminal, period, [this] { return now_; }, [this](const std::string& text) {
                     written_ += text;
                   }}) {}

  // Takes the time since the start, not a step from the last call. The start is the clock's epoch,
  // the value now_ has at construction, which is why elapsed() can be compared with the same
  // number.
  void at(std::chrono::milliseconds sinceStart) { now_ = std::chrono::steady_clock::time_point() + sinceStart; }
  RolloutProgress& progress() { return progress_; }
  // What was written since the last call.
  std::string written() { return std::exchange(written_, ""); }
  // Writes to the same place as another stream would on the same terminal.
  void writeElsewhere(const std::string& text) { written_ += text; }

 private:
  std::chrono::steady_clock::time_point now_{};
  std::string written_;
  // Declared last so that now_ and written_ exist before it is built and are still there while it
  // is destroyed, since its callbacks use both.
  RolloutProgress progress_;
};

TEST(RolloutProgress, WritesALineOfItsOwnEveryPeriodWhereNoTerminalShowsIt) {
  ProgressAt p(false, 5000ms);
  struct Step {
    std::chrono::milliseconds at;
    RolloutTally tally;
    std::optional<std::size_t> total;
    std::string written;
  };
  // Nothing is written at the start: the first line waits for a full period, so 4999 ms is still
  // silent and 5000 ms writes. The late tick at 17500 ms moves the next line to 22500 ms, not back
  // to 20000 ms. The ETA uses the unrounded pace: 10 in 17.5 s shows as 0.6, but the 10 left take
  // 17.5 s, hence 18s, where dividing by 0.6 would give 17s.
  const Step steps[] = {
      {0ms, tally(0, 0, 0), std::nullopt, ""},
      {1000ms, tally(1, 0, 0), std::nullopt, ""},
      {4999ms, tally(3, 1, 0), std::nullopt, ""},
      {5000ms, tally(3, 1, 1), std::nullopt,
       "5/?  reconfigured 3  unchanged 1  failed 1  1.0 calls/s  ETA ?\n"},
      {7000ms, tally(4, 1, 1), std::nullopt, ""},
      {9999ms, tally(4, 1, 1), 20, ""},
      {10000ms, tally(8, 1, 1), 20, "10/20  reconfigured 8  unchanged 1  failed 1  1.0 calls/s  ETA 10s\n"},
      // A late tick draws once, and the next period counts from it.
      {17500ms, tally(8, 1, 1), 20, "10/20  reconfigured 8  unchanged 1  failed 1  0.6 calls/s  ETA 18s\n"},
      {22000ms, tally(8, 1, 1), 20, ""},
      {22500ms, tally(8, 1, 1), 20, "10/20  reconfigured 8  unchanged 1  failed 1  0.4 calls/s  ETA 23s\n"},
  };
  for (const auto& step : steps) {
    p.at(step.at);
    p.progress().update(step.tally, step.total);
    EXPECT_EQ(p.written(), step.written) << step.at.count();
  }
  // A note does not wait for the period, and in a log it is written with a newline and no
  // redrawing around it.
  p.progress().note("d-4: UNAVAILABLE: the Store is down");
  EXPECT_EQ(p.written(), "d-4: UNAVAILABLE: the Store is down\n");
  p.at(23000ms);
  // The counts are those of the line written at 22500 ms, and finishing adds no second copy of it.
  p.progress().finish(tally(8, 1, 1), 20);
  EXPECT_EQ(p.written(), "");
  EXPECT_EQ(p.progress().elapsed(), 23s);
}

TEST(RolloutProgress, RedrawsOneLineInPlaceAtMostOnceAPeriodOnATerminal) {
  ProgressAt p(true, 100ms, previewNames());
  // The carriage return goes to the start of the line and the escape sequence erases to its end;
  // without the erasing, a shorter text would leave the tail of a longer one on screen.
  const std::string redraw = "\r\x1b[K";
  struct Step {
    std::chrono::milliseconds at;
    RolloutTally tally;
    std::string written;
  };
  // Unlike in a log, the first update draws at once. The update at 100 ms is due but has the same
  // text, and it still starts a new period: at 150 ms nothing is drawn although the last drawing
  // was 150 ms ago, and the changed counts wait until 200 ms.
  const Step steps[] = {
      {0ms, tally(0, 0, 0), redraw + "0/4  would change 0  no change 0  failed 0  0.0 calls/s  ETA ?"},
      {100ms, tally(0, 0, 0), ""},  // the same text is not drawn again
      {150ms, tally(1, 0, 0), ""},
      {199ms, tally(1, 1, 0), ""},
      {200ms, tally(1, 1, 0), redraw + "2/4  would change 1  no change 1  failed 0  10.0 calls/s  ETA 1s"},
      {250ms, tally(1, 1, 1), ""},
      {300ms, tally(1, 1, 1), redraw + "3/4  would change 1  no change 1  failed 1  10.0 calls/s  ETA 1s"},
  };
  for (const auto& step : steps) {
    p.at(step.at);
    p.progress().update(step.tally, 4);
    EXPECT_EQ(p.written(), step.written) << step.at.count();
  }
  const std::string shown = "3/4  would change 1  no change 1  failed 1  10.0 calls/s  ETA 1s";
  // A note goes above the line, which is drawn again as it was.
  p.progress().note("d-3: NOT_FOUND: no device d-3");
  // After the note's newline the cursor is on an empty line, so the progress text follows without
  // a second erase sequence.
  EXPECT_EQ(p.written(), redraw + "d-3: NOT_FOUND: no device d-3\n" + shown);
  // A line on another stream goes above it the same way.
  p.progress().above([&p] { p.writeElsewhere("{\"deviceId\":\"d-4\"}\n"); });
  EXPECT_EQ(p.written(), redraw + "{\"deviceId\":\"d-4\"}\n" + shown);
  // The end is drawn however soon it comes, and ends the line.
  p.at(320ms);
  // Only 20 ms have passed since the last drawing, so an ordinary update would be held back. The
  // pace is 4 / 0.32 s = 12.5 calls/s, and the closing newline leaves the cursor below the
  // finished line.
  p.progress().finish(tally(2, 1, 1), 4);
  EXPECT_EQ(p.written(), redraw + "4/4  would change 2  no change 1  failed 1  12.5 calls/s  ETA 0s\n");
}

TEST(RolloutProgress, LinesBeforeAnyDrawingOrInALogAreLeftAsTheyAre) {
  // With no progress line drawn yet there is nothing to erase or restore, so a terminal and a log
  // get the same bytes.
  for (const bool terminal : {true, false}) {
    ProgressAt p(terminal, 100ms);
    p.progress().note("d-1: UNAVAILABLE: down");
    EXPECT_EQ(p.written(), "d-1: UNAVAILABLE: down\n") << terminal;
    p.progress().above([&p] { p.writeElsewhere("{}\n"); });
    EXPECT_EQ(p.written(), "{}\n") << terminal;
  }
  // In a log the lines come between the progress lines, which are lines of their own.
  ProgressAt log(false, 100ms);
  // A full period must have passed for the log to get its first line, which ends in a newline, so
  // the other stream's text follows it directly.
  log.at(100ms);
  log.progress().update(tally(1, 0, 0), 2);
  log.progress().above([&log] { log.writeElsewhere("{}\n"); });
  EXPECT_EQ(log.written(), "1/2  reconfigured 1  unchanged 0  failed 0  10.0 calls/s  ETA 1s\n{}\n");
}

}  // namespace
}  // namespace corvane::reconfigcli
