#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "reconfig_cli/rollout_outcome.h"

namespace corvane::reconfigcli {

// --max-failures: a number of devices, or a percentage of the devices finished.
struct FailureLimit {
  std::size_t value = 0;
  bool percent = false;

  // "3" or "10%", as given.
  std::string text() const;
};

// Reads "N" (0 to 65535) or "P%" (0 to 100); none, with why, otherwise.
std::optional<FailureLimit> parseFailureLimit(const std::string& text, std::string& error);

// When a rollout stops by itself. No new device starts once a rule says
// stop; the devices in flight (and being confirmed) finish.
struct StopRules {
  // The first `canary` devices run alone; the rollout goes on only when all
  // of them succeeded. A shorter list is all canary. 0: no canary.
  std::size_t canary = 0;
  // Stop when more devices did not succeed than this; a percentage is
  // judged only once `minFinished` devices finished.
  std::optional<FailureLimit> maxFailures{};
  std::size_t minFinished = 10;
};

// The devices that did not succeed: failed, and with --confirm not applied
// or moved (the kinds listed for a retry).
std::size_t unsuccessful(const RolloutTally& tally);
// The devices that succeeded: reconfigured (or would change), unchanged, applied.
std::size_t successful(const RolloutTally& tally);

// Why the rollout stops, once its first `rules.canary` devices (or all of
// a shorter list) finished as `tally` counts them; none when all succeeded.
std::optional<std::string> canaryVerdict(const StopRules& rules, const RolloutTally& tally);

// Why the rollout stops with the devices finished so far, or none.
std::optional<std::string> failureVerdict(const StopRules& rules, const RolloutTally& tally);

}  // namespace corvane::reconfigcli
