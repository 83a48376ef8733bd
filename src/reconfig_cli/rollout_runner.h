#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "reconfig_cli/confirmer.h"
#include "reconfig_cli/device_ids.h"
#include "reconfig_cli/failed_ids_file.h"
#include "reconfig_cli/rate_ramp.h"
#include "reconfig_cli/rollout_outcome.h"
#include "reconfig_cli/rollout_progress.h"
#include "reconfig_cli/stop_rules.h"

namespace corvane::reconfigcli {

// How a rollout confirms that its reconfigured devices apply their
// configuration (see Confirmer).
struct RolloutConfirmation {
  DeviceStateCall state;
  ReannounceCall reannounce;
  std::chrono::milliseconds window{};
  ConfirmLimits limits{};
};

struct RolloutOptions {
  unsigned concurrency = 8;  // devices at once, each on a thread of its own (no more threads than devices)
  unsigned rate = 0;         // devices started per second at most, evenly spaced; 0 for no limit
  const OutcomeNames* names = &reconfigureNames();  // the "outcome" of the JSON lines
  // When given, a device the work reconfigured (Changed, with its
  // "configId") is handed to a Confirmer, and the thread goes on with the
  // next device; the device is reported when its confirmation ends.
  std::optional<RolloutConfirmation> confirm{};
  // In place of `rate`: a rate that grows as devices succeed (the
  // successful kinds of StopRules), each start spaced by the rate of the
  // moment it is taken.
  std::optional<RateRamp> ramp{};
  // When the rollout stops by itself: the canary, the failures allowed.
  StopRules rules{};
};

// Where a rollout's results go; any may be left out.
struct RolloutSinks {
  // One JSON line per device as it finishes, written whole and flushed:
  // {"deviceId":…,"outcome":<names.json>, …the outcome's fields}.
  std::FILE* jsonLines = nullptr;
  // Drawn as the counts change and as time passes.
  RolloutProgress* progress = nullptr;
  // Each failure noted on the progress as "<id>: <failure>", and each device
  // that did not apply its configuration as "<id>: not applied after N
  // announcements[ (on <config>)][: <failure>]" or "<id>: moved to <config>
  // (announced <config>)" (for people, when there are no JSON lines to read
  // it from).
  bool noteFailures = false;
  // The ids that failed, did not apply or moved, in the order they finished;
  // after a stop, then the ids never tried.
  FailedIdsFile* failedIds = nullptr;
};

struct RolloutReport {
  RolloutTally tally;
  std::chrono::duration<double> elapsed{};
  bool stopped = false;  // by stop()
  // Why a stop rule stopped the rollout (none when none did, or when stop()
  // came first).
  std::optional<std::string> halted{};
};

// Runs a DeviceWork on every id of a DeviceIds, `concurrency` devices at
// once on a fixed set of threads, taking the ids as threads come free so that
// the ids are never all in memory, and handing each result to the sinks as
// it comes, so that no result is kept.
class RolloutRunner {
 public:
  RolloutRunner(DeviceWork work, RolloutOptions options);
  ~RolloutRunner();
  RolloutRunner(const RolloutRunner&) = delete;
  RolloutRunner& operator=(const RolloutRunner&) = delete;

  // From any thread, any number of times, before or during run(): no device
  // starts after it; those in flight finish and are reported; the devices
  // being confirmed are reported not applied, stopped, without waiting for
  // more than the status calls in flight.
  void stop();

  // Blocks until every id is done; after a stop (or a stop rule), until the devices in flight
  // finished and the rest of the ids were read and given to the sinks as not
  // tried (except the input typed at a terminal, which is not waited for).
  // Run once.
  RolloutReport run(DeviceIds& ids, const RolloutSinks& sinks);

 private:
  // Takes an id and the time it may start at; none when there are no more or
  // after a stop.
  struct Start {
    std::string id;
    std::size_t order = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Start> take(DeviceIds& ids);
  void work(DeviceIds& ids, const RolloutSinks& sinks);
  void report(const std::string& id, const DeviceOutcome& outcome, const DeviceIds& ids,
              const RolloutSinks& sinks);                                   // requires mutex_
  void notTried(const std::string& id, const RolloutSinks& sinks);          // requires mutex_
  void confirmed(const std::string& id, const DeviceOutcome& outcome);
  // Applies the stop rules to the tally of the devices finished so far.
  void judge();                                                             // requires mutex_
  // No start goes on: a stop, or a stop rule.
  bool ending() const { return stopped_ || halted_.has_value(); }          // requires mutex_

  DeviceWork work_;
  RolloutOptions options_;
  // Set by run() before any device starts, for the confirmer's reports.
  DeviceIds* ids_ = nullptr;
  const RolloutSinks* sinks_ = nullptr;
  std::unique_ptr<Confirmer> confirmer_;  // with options.confirm

  std::mutex mutex_;
  std::condition_variable changed_;  // a stop, a device finished, a thread ended
  bool stopped_ = false;
  std::optional<std::string> halted_;  // why a stop rule ended the starts
  bool canaryJudged_ = false;
  unsigned running_ = 0;
  std::size_t taken_ = 0;
  std::chrono::steady_clock::time_point nextStart_{};
  RolloutTally tally_;
  // Ids taken but not started when the stop came, with the order they were taken in.
  std::vector<std::pair<std::size_t, std::string>> held_;
};

}  // namespace corvane::reconfigcli
