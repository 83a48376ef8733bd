/*
 * Formats a rollout's counts as a progress line and a closing table, and decides when the line is
 * written. On a terminal the line stays open, without a newline, and shown_ remembers its text so
 * that note() and above() can clear it and put it back. update() is held to one drawing a period,
 * while finish() draws regardless and ends the line. finish() must come last: shown_ stays set, so
 * a later note() would draw the progress line again.
 */
#include "reconfig_cli/rollout_progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace corvane::reconfigcli {
namespace {

// Back to the line's start and clear it: a shorter line leaves nothing behind.
constexpr const char* kRedraw = "\r\x1b[K";

std::string fixed1(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// No elapsed time gives a pace of 0 instead of a division by zero, and progressLine() then leaves
// the ETA at "?" unless all devices are done.
double perSecond(std::size_t done, std::chrono::duration<double> elapsed) {
  return elapsed.count() > 0 ? static_cast<double>(done) / elapsed.count() : 0.0;
}

}  // namespace

std::string progressLine(const RolloutTally& tally, std::optional<std::size_t> total,
                         std::chrono::duration<double> elapsed, const OutcomeNames& names) {
  // done() leaves out devices still being confirmed, so they count towards the time left and not
  // towards the pace.
  const double pace = perSecond(tally.done(), elapsed);
  std::string eta = "?";
  // Tested first because the counts are unsigned: with more done than the total, the subtraction
  // below would wrap to a huge number. A total of 0 also ends here.
  if (total && *total <= tally.done()) {
    eta = "0s";
  } else if (total && pace > 0) {
    // Rounded up, so that work still left never shows as 0s. With 12 of 40 done at 8.5 a second,
    // 28 / 8.5 is 3.29, shown as 4s.
    eta = std::to_string(static_cast<long long>(std::ceil(static_cast<double>(*total - tally.done()) / pace))) + "s";
  }
  std::string counts;
  if (tally.confirms) {
    counts = names.applied.label + " " + std::to_string(tally.applied) + "  confirming " +
             std::to_string(tally.confirming) + "  " + names.notApplied.label + " " + std::to_string(tally.notApplied) +
             "  " + names.moved.label + " " + std::to_string(tally.moved);
  } else {
    counts = names.changed.label + " " + std::to_string(tally.changed);
  }
  return std::to_string(tally.done()) + "/" + (total ? std::to_string(*total) : "?") + "  " + counts + "  " +
         names.unchanged.label + " " + std::to_string(tally.unchanged) + "  " + names.failed.label + " " +
         std::to_string(tally.failed) + "  " + fixed1(pace) + " calls/s  ETA " + eta;
}

std::string summaryTable(const RolloutTally& tally, std::chrono::duration<double> elapsed, const OutcomeNames& names) {
  // devices() counts the ids not tried but not the duplicates, which have a row of their own.
  std::vector<std::pair<std::string, std::string>> rows{{"devices", std::to_string(tally.devices())}};
  if (tally.confirms) {
    rows.insert(rows.end(), {{names.applied.label, std::to_string(tally.applied)},
                             {names.notApplied.label, std::to_string(tally.notApplied)},
                             {names.moved.label, std::to_string(tally.moved)}});
  } else {
    rows.emplace_back(names.changed.label, std::to_string(tally.changed));
  }
  rows.insert(rows.end(), {{names.unchanged.label, std::to_string(tally.unchanged)},
                           {names.failed.label, std::to_string(tally.failed)},
                           {"skipped duplicates", std::to_string(tally.duplicates)},
                           {"not tried", std::to_string(tally.notTried)}});
  if (tally.confirms) {
    rows.insert(rows.end(), {{"status calls", std::to_string(tally.statusCalls)},
                             {"re-announcements", std::to_string(tally.reannouncements)}});
  }
  rows.insert(rows.end(), {{"elapsed", fixed1(elapsed.count()) + "s"},
                           {"calls/s", fixed1(perSecond(tally.done(), elapsed))}});
  // Values line up two spaces after the longest label. When that is "skipped duplicates" (18
  // characters), "failed" (6) is followed by 18 + 2 - 6 = 14 spaces. As width is the maximum, the
  // unsigned subtraction can't wrap.
  std::size_t width = 0;
  for (const auto& [label, value] : rows) width = std::max(width, label.size());
  std::string table;
  for (const auto& [label, value] : rows) table += label + std::string(width + 2 - label.size(), ' ') + value + "\n";
  return table;
}

RolloutProgress::Options RolloutProgress::forStandardError(const OutcomeNames& names) {
  Options options;
  options.names = &names;
  options.terminal = ::isatty(STDERR_FILENO) != 0;
  options.period = options.terminal ? std::chrono::milliseconds(100) : std::chrono::milliseconds(5000);
  // Flushed on each write, as the terminal line has no newline to push it out and above() relies
  // on its order against the other stream.
  options.write = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return options;
}

// start_ reads the clock from options_, since the parameter has been moved from by then. This
// needs options_ declared before start_ in the class.
RolloutProgress::RolloutProgress(Options options) : options_(std::move(options)), start_(options_.clock()) {}

std::chrono::duration<double> RolloutProgress::elapsed() const { return options_.clock() - start_; }

void RolloutProgress::update(const RolloutTally& tally, std::optional<std::size_t> total) {
  const auto now = options_.clock();
  // A log's first line comes a period after the start: a short rollout
  // writes only its summary there.
  const auto last = lastDrawn_ ? *lastDrawn_ : options_.terminal ? now - options_.period : start_;
  // With a 5000 ms period a log skips an update 3 s after the start and draws at 5 s. On a
  // terminal the first call finds exactly one period passed, so it draws at once.
  if (now - last < options_.period) return;
  lastDrawn_ = now;
  draw(tally, total);
}

void RolloutProgress::draw(const RolloutTally& tally, std::optional<std::size_t> total) {
  const std::string line = progressLine(tally, total, elapsed(), *options_.names);
  if (options_.terminal) {
    if (line == shown_) return;  // a terminal that redraws the same text only flickers
    shown_ = line;
    options_.write(kRedraw + line);
  } else {
    options_.write(line + "\n");
  }
}

void RolloutProgress::note(const std::string& line) {
  // Before the first drawing there is nothing to clear or restore, so the note is written plainly.
  if (options_.terminal && !shown_.empty()) {
    options_.write(kRedraw + line + "\n" + shown_);
  } else {
    options_.write(line + "\n");
  }
}

// The line is put back without clearing again, so writeElsewhere must end its own line and flush
// it; otherwise the progress text would land on the same row or ahead of it.
void RolloutProgress::above(const std::function<void()>& writeElsewhere) {
  if (!options_.terminal || shown_.empty()) {
    writeElsewhere();
    return;
  }
  options_.write(kRedraw);
  writeElsewhere();
  options_.write(shown_);
}

void RolloutProgress::finish(const RolloutTally& tally, std::optional<std::size_t> total) {
  if (!options_.terminal) return;
  // Goes past the period check in update(), which might have held back the last counts. If the
  // text is unchanged draw() writes nothing, and the newline below still closes the line.
  draw(tally, total);
  options_.write("\n");
}

}  // namespace corvane::reconfigcli
