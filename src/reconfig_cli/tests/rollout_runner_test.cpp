// The rollout engine with per-device work of the test's own, in this process.
#include "reconfig_cli/rollout_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/temp_dir.h"

namespace corvane::reconfigcli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads in binary mode so that newlines are compared as written. A file that cannot be opened
// gives an empty string, the same as an empty file.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A newline at the end adds no empty last element, so "a\nb\n" gives two lines; whether the last
// line had its newline cannot be seen from the result.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Takes a copy, so the caller's order is kept. It is for results whose order depends on which
// thread finishes first.
std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

// A FILE* whose contents can be read back.
class CapturedFile {
 public:
  CapturedFile() : file_(std::tmpfile()) {}
  ~CapturedFile() { std::fclose(file_); }
  std::FILE* get() const { return file_; }
  // Flushing and rewinding come first because a stream opened for update needs one of them between
  // writing and reading. It reads from the beginning each time, so it can be called again, but not
  // while a rollout is still writing to the file.
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  std::FILE* file_;
};

DeviceOutcome changed(const std::string& configId) {
  DeviceOutcome outcome{OutcomeKind::Changed};
  outcome.fields["configId"] = configId;
  return outcome;
}

// The outcome of each device by its name: "c…" changed, "u…" unchanged, "f…" failed.
DeviceOutcome outcomeByName(const std::string& id) {
  // Any other first letter fails as well, which the id beginning with "d" in the JSON test relies
  // on.
  switch (id[0]) {
    case 'c': return changed("config-of-" + id);
    case 'u': return DeviceOutcome{OutcomeKind::Unchanged};
    default: return failedOutcome(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no answer from " + id));
  }
}

// Ids given as arguments come before those of the file. A failed open becomes an exception, which
// ends the test with the error's message instead of handing back a null pointer.
std::unique_ptr<DeviceIds> openIds(const std::vector<std::string>& arguments,
                                   const std::optional<std::string>& from = std::nullopt) {
  auto ids = DeviceIds::open(arguments, from);
  if (!ids.ok()) throw std::runtime_error(ids.error().message());
  return std::move(ids).value();
}

TEST(RolloutRunner, GivesEveryDeviceOnceToTheSinksWhateverTheConcurrency) {
  struct Case {
    std::vector<std::string> arguments;
    std::string file;
    unsigned concurrency;
    const OutcomeNames* names;
    std::vector<std::string> jsonLines;  // in the order they finish with concurrency 1
    std::vector<std::string> failedIds;
    RolloutTally tally;
  };
  // The tallies are given as changed, unchanged, failed, duplicates, not tried. In the second case
  // f-2 is both an argument and in the file, and c-1 is twice in the file, so two duplicates are
  // counted and five devices remain: one changed, one unchanged and three failed. Comment lines
  // and blank lines in the file count as nothing.
  const Case cases[] = {
      {{"c-1", "u-1", "f-1"},
       "",
       1,
       &reconfigureNames(),
       {R"({"deviceId":"c-1","outcome":"reconfigured","configId":"config-of-c-1"})",
        R"({"deviceId":"u-1","outcome":"unchanged"})",
        R"({"deviceId":"f-1","outcome":"failed","code":"UNAVAILABLE","error":"no answer from f-1"})"},
       {"f-1"},
       {1, 1, 1, 0, 0}},
      {{"f-2"},
       "f-1\n# skip\nc-1\nf-2\n\nu-1\nc-1\nf-3\n",
       1,
       &reconfigureNames(),
       {R"({"deviceId":"f-2","outcome":"failed","code":"UNAVAILABLE","error":"no answer from f-2"})",
        R"({"deviceId":"f-1","outcome":"failed","code":"UNAVAILABLE","error":"no answer from f-1"})",
        R"({"deviceId":"c-1","outcome":"reconfigured","configId":"config-of-c-1"})",
        R"({"deviceId":"u-1","outcome":"unchanged"})",
        R"({"deviceId":"f-3","outcome":"failed","code":"UNAVAILABLE","error":"no answer from f-3"})"},
       {"f-2", "f-1", "f-3"},
       {1, 1, 3, 2, 0}},
      {{"c-1", "u-1", "u-2", "c-2", "c-3", "f-1", "u-3", "c-4", "c-1"},
       "",
       3,
       &previewNames(),
       {R"({"deviceId":"c-1","outcome":"would-change","configId":"config-of-c-1"})",
        R"({"deviceId":"u-1","outcome":"no-change"})", R"({"deviceId":"u-2","outcome":"no-change"})",
        R"({"deviceId":"c-2","outcome":"would-change","configId":"config-of-c-2"})",
        R"({"deviceId":"c-3","outcome":"would-change","configId":"config-of-c-3"})",
        R"({"deviceId":"f-1","outcome":"failed","code":"UNAVAILABLE","error":"no answer from f-1"})",
        R"({"deviceId":"u-3","outcome":"no-change"})",
        R"({"deviceId":"c-4","outcome":"would-change","configId":"config-of-c-4"})"},
       {"f-1"},
       {4, 3, 1, 1, 0}},
      {{}, "u-1\nu-2\nu-3\n", 8, &reconfigureNames(),
       {R"({"deviceId":"u-1","outcome":"unchanged"})", R"({"deviceId":"u-2","outcome":"unchanged"})",
        R"({"deviceId":"u-3","outcome":"unchanged"})"},
       {},
       {0, 3, 0, 0, 0}},
      {{}, "# nothing\n", 4, &reconfigureNames(), {}, {}, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.arguments.size()) + " + " + std::to_string(c.file.size()) + " at " +
                             std::to_string(c.concurrency);
    const corvane::testing::TempDir dir;
    // The file is written even when its text is empty, so the cases with arguments alone also
    // cover an empty file of ids.
    auto ids = openIds(c.arguments, dir.write("ids.txt", c.file));
    auto failedIds = FailedIdsFile::create(dir.file("failed.txt"));
    ASSERT_TRUE(failedIds.ok());
    CapturedFile json;
    RolloutRunner runner(outcomeByName, {c.concurrency, 0, c.names});
    const RolloutReport report = runner.run(*ids, {json.get(), nullptr, false, failedIds->get()});
    // The failed ids are committed before the file is read back below.
    ASSERT_TRUE((*failedIds)->commit().ok());

    EXPECT_FALSE(report.stopped) << name;
    EXPECT_EQ(report.tally.changed, c.tally.changed) << name;
    EXPECT_EQ(report.tally.unchanged, c.tally.unchanged) << name;
    EXPECT_EQ(report.tally.failed, c.tally.failed) << name;
    EXPECT_EQ(report.tally.duplicates, c.tally.duplicates) << name;
    EXPECT_EQ(report.tally.notTried, 0u) << name;
    // One at a time, devices finish in the order of the input, so the exact order is checked. With
    // more threads the order of finishing is open, and only the set of lines, with any repeats,
    // can be compared.
    if (c.concurrency == 1) {
      EXPECT_EQ(lines(json.text()), c.jsonLines) << name;
      EXPECT_EQ(lines(contents(dir.file("failed.txt"))), c.failedIds) << name;
    } else {
      EXPECT_EQ(sorted(lines(json.text())), sorted(c.jsonLines)) << name;
      EXPECT_EQ(sorted(lines(contents(dir.file("failed.txt")))), sorted(c.failedIds)) << name;
    }
  }
}

// Holds each device's work until the test lets it end, and tells how many are in it.
class HeldWork {
 public:
  // Records the start, then blocks until a permit from release() is there or everything is
  // released. Waiting gives up the mutex, so other threads can enter meanwhile. Which of the
  // waiting devices gets a permit is open, so tests must not count on a particular one ending.
  DeviceOutcome operator()(const std::string& id) {
    std::unique_lock lock(mutex_);
    started_.push_back(id);
    ++inFlight_;
    mostInFlight_ = std::max(mostInFlight_, inFlight_);
    // The condition variable is shared by the held work and by waitForStarted(), which wait for
    // different things, so notify_all is needed: notify_one could wake a thread that has to go on
    // waiting while the right one sleeps.
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ > 0 || releasedAll_; });
    // Each device uses up one permit, so release(1) ends exactly one. After releaseAll() permits
    // no longer matter and are not counted down.
    if (!releasedAll_) --released_;
    --inFlight_;
    return outcomeByName(id);
  }
  // Counts every start so far, including devices that have ended since. There is no time limit, so
  // waiting for a start that never comes hangs the test.
  void waitForStarted(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_.size() >= count; });
  }
  // Permits add up and are kept: one given while no device is waiting lets the next one through at
  // once.
  void release(int count) {
    std::lock_guard lock(mutex_);
    released_ += count;
    changed_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mutex_);
    releasedAll_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int mostInFlight() {
    std::lock_guard lock(mutex_);
    return mostInFlight_;
  }
  int inFlight() {
    std::lock_guard lock(mutex_);
    return inFlight_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  int inFlight_ = 0;
  int mostInFlight_ = 0;
  int released_ = 0;
  bool releasedAll_ = false;
};

std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> ids;
  for (int i = 1; i <= count; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

TEST(RolloutRunner, KeepsExactlyTheConcurrencyInFlight) {
  for (const unsigned concurrency : {1u, 2u, 5u}) {
    HeldWork held;
    auto ids = openIds(numbered("u-", 12));
    // HeldWork contains a mutex and cannot be copied, so the runner gets a lambda that refers to
    // it; held must therefore outlive the run.
    RolloutRunner runner([&held](const std::string& id) { return held(id); }, {concurrency, 0});
    // run() returns only when the rollout is over, so it gets a thread of its own while this one
    // releases the devices.
    std::thread running([&] { runner.run(*ids, {}); });
    for (int finished = 0; finished < 12; ++finished) {
      // As many as the concurrency start at once, and another only when one ends.
      held.waitForStarted(std::min<std::size_t>(concurrency + finished, 12));
      // The wait above shows that enough have started; this pause gives a start too many the time
      // to show up before the exact count is checked.
      std::this_thread::sleep_for(10ms);
      EXPECT_EQ(held.started().size(), std::min<std::size_t>(concurrency + finished, 12)) << concurrency;
      held.release(1);
    }
    running.join();
    EXPECT_EQ(held.mostInFlight(), static_cast<int>(concurrency));
    // Each once; in the input's order when one at a time.
    if (concurrency == 1) {
      EXPECT_EQ(held.started(), numbered("u-", 12));
    } else {
      EXPECT_EQ(sorted(held.started()), sorted(numbered("u-", 12))) << concurrency;
    }
  }
}

TEST(RolloutRunner, AfterAStopFinishesTheDevicesInFlightAndListsTheRestAsNotTried) {
  const corvane::testing::TempDir dir;
  // f-… fail, u-… are unchanged; d-2 is given twice.
  auto ids = openIds({"f-1", "u-1"}, dir.write("ids.txt", "u-2\nf-2\nu-3\nf-3\nu-2\nf-4\n#\nu-4\nf-1\nu-5\n"));
  auto failedIds = FailedIdsFile::create(dir.file("failed.txt"));
  ASSERT_TRUE(failedIds.ok());
  CapturedFile json;
  HeldWork held;
  RolloutRunner runner([&held](const std::string& id) { return held(id); }, {3, 0});
  RolloutReport report;
  // The report is assigned on the other thread, so it may be read only after the join below.
  std::thread running([&] { report = runner.run(*ids, {json.get(), nullptr, false, failedIds->get()}); });

  held.waitForStarted(3);  // f-1 u-1 u-2
  held.release(1);
  // Waits until the free place is taken by f-2, so that the stop comes with exactly four devices
  // started. Stopping right after the release could come before f-2 was taken, and the counts
  // below would vary.
  held.waitForStarted(4);  // f-2
  runner.stop();
  runner.stop();  // a second stop changes nothing
  std::this_thread::sleep_for(50ms);
  // Four started and one was released, so three must still be held. The pause before gives them
  // time to be dropped, if the stop did that.
  EXPECT_EQ(held.inFlight(), 3) << "the devices in flight are not given up";
  held.releaseAll();
  running.join();
  ASSERT_TRUE((*failedIds)->commit().ok());

  EXPECT_TRUE(report.stopped);
  // The first three at once, in any order, then the next one.
  const auto started = held.started();
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(sorted({started[0], started[1], started[2]}), (std::vector<std::string>{"f-1", "u-1", "u-2"}));
  EXPECT_EQ(started[3], "f-2");
  EXPECT_EQ(report.tally.failed, 2u);
  EXPECT_EQ(report.tally.unchanged, 2u);
  // Nine distinct ids less the four started. The two duplicates are both counted although the
  // second f-1 comes near the end of the input, so the rest of the ids are still read after the
  // stop.
  EXPECT_EQ(report.tally.notTried, 5u);
  EXPECT_EQ(report.tally.duplicates, 2u);
  EXPECT_EQ(sorted(lines(json.text())),
            sorted({R"({"deviceId":"f-1","outcome":"failed","code":"UNAVAILABLE","error":"no answer from f-1"})",
                    R"({"deviceId":"u-1","outcome":"unchanged"})", R"({"deviceId":"u-2","outcome":"unchanged"})",
                    R"({"deviceId":"f-2","outcome":"failed","code":"UNAVAILABLE","error":"no answer from f-2"})"}));
  // The failures in the order they ended, then every id never tried, in the input's order.
  const auto failed = lines(contents(dir.file("failed.txt")));
  ASSERT_EQ(failed.size(), 7u);
  // One of the first three was released before the stop, and it may or may not have been f-1, so
  // the order of the two failures is open.
  EXPECT_EQ(sorted({failed[0], failed[1]}), (std::vector<std::string>{"f-1", "f-2"}));
  EXPECT_EQ(std::vector<std::string>(failed.begin() + 2, failed.end()),
            (std::vector<std::string>{"u-3", "f-3", "f-4", "u-4", "u-5"}));
}

// Ids taken and waiting for their start when the stop comes are not tried
// either, and keep their place in the list.
TEST(RolloutRunner, AStopEndsTheWaitForTheRate) {
  struct Case {
    bool stopFirst;  // before the rollout starts, or from the work on the first device
    std::size_t unchanged;
    std::string failedIds;
  };
  // The six distinct ids split into those done and those not tried: 1 and 5 when the work on u-1
  // stops the rollout, 0 and 6 when the stop comes first.
  const Case cases[] = {
      {false, 1, "f-1\nu-2\nf-2\nu-3\nf-3\n"},
      {true, 0, "u-1\nf-1\nu-2\nf-2\nu-3\nf-3\n"},
  };
  for (const auto& c : cases) {
    const corvane::testing::TempDir dir;
    auto ids = openIds({"u-1", "f-1", "u-2", "f-2", "u-3", "u-2", "f-3"});
    auto failedIds = FailedIdsFile::create(dir.file("failed.txt"));
    ASSERT_TRUE(failedIds.ok());
    // The work stops the very runner that owns it, so the lambda needs something to refer to
    // before the runner is built. The empty optional provides it and emplace builds the runner in
    // place; the work runs only later, within run().
    std::optional<RolloutRunner> runner;
    // One device a second: the first starts at once, the others wait their turn.
    runner.emplace(
        [&runner](const std::string& id) {
          runner->stop();
          return outcomeByName(id);
        },
        RolloutOptions{4, 1});
    // A stop before run() is not forgotten when the rollout starts: run() then tries nothing and
    // lists all ids.
    if (c.stopFirst) runner->stop();
    const auto start = Clock::now();
    const RolloutReport report = runner->run(*ids, {nullptr, nullptr, false, failedIds->get()});
    // The last thread's turn would come 3 seconds after the start.
    EXPECT_LT(Clock::now() - start, 2500ms) << c.stopFirst << ": the wait for the turn outlived the stop";
    ASSERT_TRUE((*failedIds)->commit().ok());
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(report.tally.unchanged, c.unchanged) << c.stopFirst;
    EXPECT_EQ(report.tally.done(), c.unchanged) << c.stopFirst;
    EXPECT_EQ(report.tally.notTried, 6 - c.unchanged) << c.stopFirst;
    EXPECT_EQ(report.tally.duplicates, 1u) << c.stopFirst;
    // Compared without sorting: ids that threads had already taken while waiting for their turn
    // must come before the ids not yet taken, in the order of the input.
    EXPECT_EQ(contents(dir.file("failed.txt")), c.failedIds) << c.stopFirst;
  }
}

TEST(RolloutRunner, StartsNoSoonerThanTheRateAllows) {
  struct Case {
    unsigned rate;
    unsigned concurrency;
    int devices;
  };
  // The spacings are 50, 20 and 100 ms, so the last starts come no sooner than 350, 100 and 300
  // ms. The cases have more devices than threads, a single thread, and more threads than devices;
  // a free thread must not start a device early.
  for (const auto& c : {Case{20, 4, 8}, Case{50, 1, 6}, Case{10, 16, 4}}) {
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    auto ids = openIds(numbered("u-", c.devices));
    RolloutRunner runner(
        [&](const std::string& id) {
          // The work runs on several threads at once, so the list of starts needs a lock.
          std::lock_guard lock(mutex);
          starts.push_back(Clock::now());
          return outcomeByName(id);
        },
        {c.concurrency, c.rate});
    // Taken before run(), so it is no later than the runner's own start and the lower bounds hold.
    // There is no upper bound here, as a busy machine may delay any start.
    const auto before = Clock::now();
    const RolloutReport report = runner.run(*ids, {});
    EXPECT_EQ(report.tally.unchanged, static_cast<std::size_t>(c.devices));
    ASSERT_EQ(starts.size(), static_cast<std::size_t>(c.devices));
    std::sort(starts.begin(), starts.end());
    // Evenly spaced from the start: the k-th start is k spacings after it at the soonest.
    const auto spacing = std::chrono::duration_cast<Clock::duration>(1s) / c.rate;
    for (int k = 0; k < c.devices; ++k) {
      EXPECT_GE(starts[k] - before, spacing * k) << c.rate << "/s, start " << k;
    }
  }
}

// One device at a time, so that the k-th start comes after k devices
// succeeded: each start is spaced from the one before by the rate of the
// ramp at that count.
TEST(RolloutRunner, SpacesTheStartsByTheRateOfTheRampAsDevicesSucceed) {
  // The rate starts at 4 a second and doubles after every 2 successes up to 32, so the starts are
  // followed by gaps for 4, 4, 8, 8, 16, 16, 32 and 32 a second.
  const RateRamp ramp{4, 2.0, 2, 32};
  std::mutex mutex;
  std::vector<Clock::time_point> starts;
  auto ids = openIds(numbered("u-", 8));
  RolloutOptions options{1, 32};
  options.ramp = ramp;
  RolloutRunner runner(
      [&](const std::string& id) {
        std::lock_guard lock(mutex);
        starts.push_back(Clock::now());
        return outcomeByName(id);
      },
      options);
  const auto before = Clock::now();
  runner.run(*ids, {});
  ASSERT_EQ(starts.size(), 8u);
  // 250, 250, 125, 125, 62.5, 62.5, 31.25 ms; 4 a second throughout would
  // take 1.75 s, 32 a second 0.22 s.
  Clock::duration soonest{};
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_GE(starts[k] - before, soonest) << k;
    EXPECT_LE(starts[k] - before, soonest + 300ms) << k;
    // Added after the checks because the gap that follows start k depends on the k devices that
    // had succeeded by then; the first start has no gap before it. The 300 ms allowed above is for
    // the whole delay so far, not for each gap.
    soonest += startSpacing(rampedRate(ramp, k));
  }
  // The sum by now also holds the gap after the last start, at 32 a second. Checking it against
  // fixed numbers keeps the bounds above from merely repeating whatever rampedRate() returns.
  EXPECT_EQ(soonest, 906'250'000ns + startSpacing(32));
}

// With confirmation, a device that did not apply its configuration counts
// against the failures allowed; the devices being confirmed when a rule is
// met are confirmed to their end (unlike after a stop).
TEST(RolloutRunner, CountsTheDevicesNotAppliedAgainstTheFailuresAllowed) {
  RolloutOptions options{1};
  // The status never shows the configuration that the work reports for c-1, so c-1 ends as not
  // applied once the 300 ms window is over.
  options.confirm = RolloutConfirmation{
      [](const std::string&) {
        DeviceState state;
        state.configId = "config-old";  // never applies
        return state;
      },
      [](const std::string& id) { return Reannouncement{grpc::Status::OK, true, "config-of-" + id}; },
      300ms,
      ConfirmLimits{1, 10, 50ms, 50ms}};
  // With 0 failures allowed, the first device that does not succeed halts the rollout.
  options.rules.maxFailures = FailureLimit{0, false};
  auto ids = openIds({"c-1", "u-2", "u-3"});
  RolloutRunner runner(
      [](const std::string& id) {
        // u-2 finishes well after c-1's confirmation window ended.
        if (id == "u-2") std::this_thread::sleep_for(2s);
        return outcomeByName(id);
      },
      options);
  const corvane::testing::TempDir dir;
  auto failedIds = FailedIdsFile::create(dir.file("failed.txt"));
  ASSERT_TRUE(failedIds.ok());
  const RolloutReport report = runner.run(*ids, {nullptr, nullptr, false, failedIds->get()});
  ASSERT_TRUE((*failedIds)->commit().ok());
  EXPECT_EQ(report.tally.notApplied, 1u);
  EXPECT_EQ(report.tally.unchanged, 1u);
  EXPECT_EQ(report.tally.notTried, 1u);
  // A halt by a rule is reported apart from a stop: stopped stays false and halted carries the
  // reason. c-1 is in the file of failed ids although its own call succeeded.
  EXPECT_FALSE(report.stopped);
  EXPECT_EQ(report.halted, "1 device did not succeed, more than --max-failures 0");
  EXPECT_EQ(contents(dir.file("failed.txt")), "c-1\nu-3\n");
}

TEST(RolloutRunner, ConfirmsTheDevicesBeingConfirmedToTheirEndAfterAStopRule) {
  const auto start = Clock::now();
  RolloutOptions options{1};
  options.confirm = RolloutConfirmation{
      [start](const std::string& id) {
        DeviceState state;
        // Applies 300 ms in, long after f-2 failed.
        state.configId = Clock::now() - start >= 300ms ? "config-of-" + id : "config-old";
        return state;
      },
      [](const std::string& id) { return Reannouncement{grpc::Status::OK, true, "config-of-" + id}; },
      5s,
      ConfirmLimits{1, 10, 50ms, 50ms}};
  options.rules.maxFailures = FailureLimit{0, false};
  auto ids = openIds({"c-1", "f-2", "u-3"});
  RolloutRunner runner(outcomeByName, options);
  const corvane::testing::TempDir dir;
  auto failedIds = FailedIdsFile::create(dir.file("failed.txt"));
  ASSERT_TRUE(failedIds.ok());
  const RolloutReport report = runner.run(*ids, {nullptr, nullptr, false, failedIds->get()});
  ASSERT_TRUE((*failedIds)->commit().ok());
  // Had the halt cut the confirmation short, c-1 would not be counted as applied. It is therefore
  // missing from the file of failed ids, which holds f-2 and the untried u-3.
  EXPECT_EQ(report.tally.applied, 1u);
  EXPECT_EQ(report.tally.notApplied, 0u);
  EXPECT_EQ(report.tally.failed, 1u);
  EXPECT_EQ(report.tally.notTried, 1u);
  EXPECT_EQ(report.halted, "1 device did not succeed, more than --max-failures 0");
  EXPECT_EQ(contents(dir.file("failed.txt")), "f-2\nu-3\n");
}

TEST(RolloutRunner, WritesAnyIdAsJsonAndTakesAWorkThatThrowsForAFailure) {
  struct Case {
    std::string id;
    DeviceWork work;
    std::string line;
  };
  // The first id has a quote, a backslash and a newline; the newline must be escaped, or one
  // result would spread over two lines. The byte 0xFF becomes the replacement character U+FFFD, EF
  // BF BD in UTF-8, where a strict dump of the JSON library would throw. An exception from the
  // work becomes a failure with code UNKNOWN and the exception's text.
  const Case cases[] = {
      {"d-\"1\"\\\n", outcomeByName, R"({"deviceId":"d-\"1\"\\\n","outcome":"failed","code":"UNAVAILABLE",)"
                                        R"("error":"no answer from d-\"1\"\\\n"})"},
      // Not UTF-8: the byte is replaced, the line still written.
      {"u-\xff", outcomeByName, "{\"deviceId\":\"u-\xEF\xBF\xBD\",\"outcome\":\"unchanged\"}"},
      {"c-1",
       [](const std::string&) -> DeviceOutcome { throw std::runtime_error("out of cheese"); },
       R"({"deviceId":"c-1","outcome":"failed","code":"UNKNOWN","error":"out of cheese"})"},
      {"c-2",
       [](const std::string&) {
         DeviceOutcome outcome{OutcomeKind::Changed};
         // The work's own fields follow the outcome in the order they were added, and an array
         // keeps its order too: /b stays before /a.
         outcome.fields["changes"] = nlohmann::ordered_json::array({{{"path", "/b"}}, {{"path", "/a"}}});
         outcome.fields["count"] = 2;
         return outcome;
       },
       R"({"deviceId":"c-2","outcome":"reconfigured","changes":[{"path":"/b"},{"path":"/a"}],"count":2})"},
  };
  for (const auto& c : cases) {
    auto ids = openIds({c.id});
    CapturedFile json;
    RolloutRunner runner(c.work, {2, 0});
    runner.run(*ids, {json.get(), nullptr, false, nullptr});
    // Compares the whole text rather than split lines, so a missing newline at the end or a second
    // line would be noticed.
    EXPECT_EQ(json.text(), c.line + "\n");
  }
}

}  // namespace
}  // namespace corvane::reconfigcli
