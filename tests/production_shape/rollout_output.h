#pragma once

// What `corvane-reconfig rollout --json` printed: one JSON object a line per
// device, as each finished.

#include <set>
#include <string>
#include <vector>

namespace corvane::productionshape {

struct RolloutResult {
  std::string deviceId{};
  // "reconfigured", "unchanged" or "failed"; with --confirm "applied", "not_applied" or "moved" in place of
  // "reconfigured"
  std::string outcome{};
  std::string configId{};         // reconfigured, applied, not applied, moved
  std::string code{};             // failed (not applied: when the last call failed): the gRPC status code's name
  std::string error{};            // failed (not applied: when the last call failed)
  int announcements = 0;          // applied, not applied, moved
  std::string currentConfigId{};  // not applied, moved: the configuration it was last seen on

  bool operator==(const RolloutResult&) const = default;
};

// The results in the complete lines of `output` (a last line without its end
// is left out: it is still being written). Throws std::runtime_error naming
// a line that is not such an object.
std::vector<RolloutResult> rolloutResults(const std::string& output);

// The ids of a --failed file: one a line.
std::set<std::string> idsInFile(const std::string& path);

}  // namespace corvane::productionshape
