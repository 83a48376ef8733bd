#pragma once

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>

namespace corvane::reconfigcli {

// What became of one device of a rollout. The kinds are the same whatever the
// rollout does to a device; OutcomeNames gives them the words of the mode
// (reconfigured / unchanged, or would change / no change).
enum class OutcomeKind { Changed, Unchanged, Failed };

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

  std::size_t done() const { return changed + unchanged + failed; }
  std::size_t devices() const { return done() + notTried; }
  void count(OutcomeKind kind);
};

}  // namespace corvane::reconfigcli
