#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "reconfig_cli/rollout_outcome.h"

namespace corvane::reconfigcli {

// "12/40  reconfigured 7  unchanged 3  failed 2  8.5 calls/s  ETA 4s": the
// devices done out of the total ("?" while unknown), each kind's count (a
// confirmed rollout: "applied 7  confirming 3  not applied 1  moved 0" in
// place of the reconfigured ones), the
// devices done per second since the start, and the time left at that pace
// ("ETA ?" while the total or the pace is unknown).
std::string progressLine(const RolloutTally& tally, std::optional<std::size_t> total,
                         std::chrono::duration<double> elapsed, const OutcomeNames& names);

// The table printed at the end, one "label  value" line each: devices,
// the three kinds, skipped duplicates, not tried, elapsed, calls/s. A
// confirmed rollout has applied, not applied and moved in place of the
// reconfigured ones, and the status calls and re-announcements it made
// before the elapsed time.
std::string summaryTable(const RolloutTally& tally, std::chrono::duration<double> elapsed, const OutcomeNames& names);

// Shows how a rollout goes, on standard error. On a terminal one line drawn
// again in place as the counts change, at most once a period; elsewhere (a
// log) a line of its own once a period.
//
// Not safe for concurrent use: the rollout calls it under its own lock.
class RolloutProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Write = std::function<void(const std::string& text)>;

  struct Options {
    const OutcomeNames* names = &reconfigureNames();
    bool terminal = false;
    std::chrono::milliseconds period{5000};  // between two drawings
    Clock clock = std::chrono::steady_clock::now;
    Write write;
  };

  // Standard error, a terminal or not, at 10 drawings a second on a
  // terminal and one line every 5 seconds otherwise.
  static Options forStandardError(const OutcomeNames& names);

  // The rollout starts now, as `options.clock` tells.
  explicit RolloutProgress(Options options);

  // The counts changed, or time passed: draws them if a period has passed
  // since the last drawing (on a terminal, since the start otherwise).
  void update(const RolloutTally& tally, std::optional<std::size_t> total);

  // A line of its own (why a device failed); on a terminal above the
  // progress line, which is drawn again below it.
  void note(const std::string& line);

  // Runs `writeElsewhere`, which writes a whole line to another stream (a
  // JSON line to standard output) and flushes it, with the progress line out
  // of its way on a terminal: cleared before, drawn again after, so that
  // the two never share a line when both streams are the terminal.
  void above(const std::function<void()>& writeElsewhere);

  // On a terminal: draws the final counts and ends the line, so that what
  // follows starts on a line of its own. Elsewhere nothing.
  void finish(const RolloutTally& tally, std::optional<std::size_t> total);

  std::chrono::duration<double> elapsed() const;

 private:
  void draw(const RolloutTally& tally, std::optional<std::size_t> total);

  Options options_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::steady_clock::time_point> lastDrawn_;
  std::string shown_;  // on a terminal: the line now drawn, "" when none
};

}  // namespace corvane::reconfigcli
