#pragma once

// What `corvane-reconfig rollout --json` printed: one JSON object a line per
// device, as each finished.

#include <set>
#include <string>
#include <vector>

namespace corvane::productionshape {

struct RolloutResult {
  std::string deviceId{};
  std::string outcome{};   // "reconfigured", "unchanged" or "failed"
  std::string configId{};  // reconfigured
  std::string code{};      // failed: the canonical name of the gRPC status code
  std::string error{};     // failed

  bool operator==(const RolloutResult&) const = default;
};

// The results in the complete lines of `output` (a last line without its end
// is left out: it is still being written). Throws std::runtime_error naming
// a line that is not such an object.
std::vector<RolloutResult> rolloutResults(const std::string& output);

// The ids of a --failed file: one a line.
std::set<std::string> idsInFile(const std::string& path);

}  // namespace corvane::productionshape
