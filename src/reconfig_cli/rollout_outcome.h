#pragma once

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>

namespace corvane::reconfigcli {

// What became of one device of a rollout. The kinds are the same whatever the
// rollout does to a device; OutcomeNames gives them the words of the mode
// (reconfigured / unchanged, or would change / no change). A rollout that
// confirms its devices (--confirm) ends each reconfigured one Applied,
// NotApplied or Moved instead of Changed.
enum class OutcomeKind { Changed, Unchanged, Failed, Applied, NotApplied, Moved };

// Whether a device of that kind is left for a retry: listed in --failed.
bool needsRetry(OutcomeKind kind);

struct DeviceOutcome {
  OutcomeKind kind = OutcomeKind::Failed;
  // Added, in their order, to the device's JSON line after "deviceId" and
  // "outcome": {"configId":…} for a reconfigured device, {"code":…,"error":…}
  // for a failed one, nothing for an unchanged one.
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  // Failed: why, as people read it ("UNAVAILABLE: the Store is down").
  std::string failure{};
};

// The work a rollout does to each device. Runs on several threads at once;
// gives a Failed outcome rather than throwing.
using DeviceWork = std::function<DeviceOutcome(const std::string& deviceId)>;

// A failed outcome with the status's code by its canonical name and its message.
DeviceOutcome failedOutcome(const grpc::Status& status);

// The words a mode gives the outcome kinds: `json` in the "outcome" field of
// the JSON lines, `label` in the progress line and the summary.
struct OutcomeNames {
  struct Words {
    std::string json;
    std::string label;
  };
  Words changed;
  Words unchanged;
  Words failed;
  // Only a confirmed rollout gives these; their words are the same in every mode.
  Words applied{"applied", "applied"};
  Words notApplied{"not_applied", "not applied"};
  Words moved{"moved", "moved"};

  const Words& of(OutcomeKind kind) const;
};

// reconfigured / unchanged / failed
const OutcomeNames& reconfigureNames();
// would-change / no-change / failed, labelled "would change" and "no change"
const OutcomeNames& previewNames();

// The counts of a rollout so far.
struct RolloutTally {
  std::size_t changed = 0;
  std::size_t unchanged = 0;
  std::size_t failed = 0;
  std::size_t duplicates = 0;  // ids given again, skipped
  std::size_t notTried = 0;    // after a stop: the ids left
  // A confirmed rollout (--confirm): how the reconfigured devices ended, how
  // many are being confirmed now, and the calls that confirming made.
  bool confirms = false;
  std::size_t applied = 0;
  std::size_t notApplied = 0;
  std::size_t moved = 0;
  std::size_t confirming = 0;
  std::size_t statusCalls = 0;
  std::size_t reannouncements = 0;

  std::size_t done() const { return changed + unchanged + failed + applied + notApplied + moved; }
  std::size_t devices() const { return done() + notTried; }
  void count(OutcomeKind kind);
};

}  // namespace corvane::reconfigcli
