#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane::configdiff {

// One step of the way from a configuration's root to a changed value: an
// object member (or map key), or an element of the array the previous step
// reached, named by its key or, failing that, its position.
struct PathStep {
  enum class Kind { Member, Element };
  Kind kind;
  std::string name;

  bool operator==(const PathStep&) const = default;
};

// One difference between two device-form configurations.
struct Change {
  enum class Kind { Added, Removed, Changed };
  Kind kind;
  // Where, in text: members joined with ".", elements as "[key]", e.g.
  // "lambdas[l-1].scriptFileId", "serviceInstances[si-1].metadata.version".
  // For an element added to or removed from an array of scalars, the array's path.
  std::string path;
  std::optional<nlohmann::json> before;  // absent for Added
  std::optional<nlohmann::json> after;   // absent for Removed
  // The same place as `path`, step by step: keys may hold "." and "]", so the
  // text cannot be split back reliably.
  std::vector<PathStep> steps;
};

// `steps` in the text form of Change::path.
std::string joinPath(const std::vector<PathStep>& steps);

// The changes that turn `before` into `after`, both device-form JSON objects:
// members compared recursively; arrays of records matched by their key (an id,
// a file name, a unit name...), arrays of scalars as multisets. Order: members
// and elements in the order of `after`, then those only in `before`.
std::vector<Change> diffConfigs(const nlohmann::json& before, const nlohmann::json& after);

}  // namespace corvane::configdiff
