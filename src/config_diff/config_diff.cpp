/*
 * Compares two JSON configurations and lists what was added, removed or changed, each with its
 * path and values. One recursive walk descends both documents together, and the kind of array
 * decides how elements are paired: as a multiset, by key or by position. The walk keeps the
 * current place in a shared stack of steps, which decides what members are ignored, supplies array
 * names for key lookup and becomes the path of a recorded change. Every step entered must
 * therefore be left again before the walk moves on.
 */
#include "config_diff/config_diff.h"

#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "config_diff/element_key.h"

namespace corvane::configdiff {

namespace {

using nlohmann::json;

// JSON null counts as a scalar, so [null, 1] is compared as a multiset.
bool isScalar(const json& value) { return !value.is_object() && !value.is_array(); }

// True for an empty array, so [] against [1, 2] goes through the multiset comparison and gives two
// additions.
bool allScalars(const json& array) {
  for (const json& element : array) {
    if (!isScalar(element)) return false;
  }
  return true;
}

// Members that hold no part of what a device is configured with.
bool ignoredMember(const std::vector<PathStep>& where, std::string_view member) {
  // The configuration's own id: a stored configuration has one, a freshly
  // generated one does not yet, and that is no change to the device.
  // fileIds lists the same files as fileInfos, which the diff shows by name.
  if (where.empty()) return member == "id" || member == "fileIds";
  // When a file was uploaded is not part of the configuration.
  return where.size() == 2 && where[0].name == "fileInfos" && where[1].kind == PathStep::Kind::Element &&
         member == "createdAt";
}

// Holds the state of one comparison: changes pile up across calls to compare, so each diff needs
// its own instance.
class Differ {
 public:
  // Callable only on an rvalue, because it moves the list out and leaves the object without its
  // result.
  std::vector<Change> takeChanges() && { return std::move(changes_); }

  // Values of different shapes, such as an object against an array, are recorded as one change of
  // the whole value. Numbers compare by value, so 1 and 1.0 give no change.
  void compare(const json& before, const json& after) {
    if (before.is_object() && after.is_object()) {
      compareObjects(before, after);
    } else if (before.is_array() && after.is_array()) {
      compareArrays(before, after);
    } else if (before != after) {
      record(Change::Kind::Changed, before, after);
    }
  }

 private:
  void compareObjects(const json& before, const json& after) {
    for (const auto& [name, value] : after.items()) {
      // Tested before entering the member, because ignoredMember expects the steps of the
      // enclosing object.
      if (ignoredMember(steps_, name)) continue;
      enter(PathStep::Kind::Member, name);
      if (const auto it = before.find(name); it != before.end()) {
        compare(*it, value);
      } else {
        record(Change::Kind::Added, std::nullopt, value);
      }
      leave();
    }
    for (const auto& [name, value] : before.items()) {
      if (ignoredMember(steps_, name) || after.contains(name)) continue;
      enter(PathStep::Kind::Member, name);
      record(Change::Kind::Removed, value, std::nullopt);
      leave();
    }
  }

  void compareArrays(const json& before, const json& after) {
    // Both sides must qualify: [] against a list of records does not stop here but goes on to the
    // key lookup, where an empty array yields an empty key list rather than none.
    if (allScalars(before) && allScalars(after)) return compareMultisets(before, after);
    // Only an array that is an object member has a name that says what its elements are.
    if (!steps_.empty() && steps_.back().kind == PathStep::Kind::Member) {
      auto beforeKeys = elementKeys(steps_.back().name, before);
      auto afterKeys = elementKeys(steps_.back().name, after);
      // Keys are used only if both sides have them. One duplicate id on either side sends the
      // whole array to comparison by position.
      if (beforeKeys && afterKeys) return compareKeyed(before, *beforeKeys, after, *afterKeys);
    }
    compareByPosition(before, after);
  }

  // Elements only in one side, counted with multiplicity: ["a","a"] to ["a"] removes one "a".
  void compareMultisets(const json& before, const json& after) {
    // From ["a","b"] to ["b","b","c"], the counts start as a=1, b=1: the first "b" uses up its
    // count, then the second "b" and "c" are additions. The pass below counts the other side and
    // finds "a" removed.
    std::map<json, int> unmatched;
    for (const json& element : before) ++unmatched[element];
    for (const json& element : after) {
      if (auto it = unmatched.find(element); it != unmatched.end() && it->second > 0) {
        --it->second;
      } else {
        record(Change::Kind::Added, std::nullopt, element);
      }
    }
    // Counting afresh, instead of using what is left over, lets removals come out in the order of
    // before.
    unmatched.clear();
    for (const json& element : after) ++unmatched[element];
    for (const json& element : before) {
      if (auto it = unmatched.find(element); it != unmatched.end() && it->second > 0) {
        --it->second;
      } else {
        record(Change::Kind::Removed, element, std::nullopt);
      }
    }
  }

  void compareKeyed(const json& before, const std::vector<std::string>& beforeKeys, const json& after,
                    const std::vector<std::string>& afterKeys) {
    // The views point into the key vectors, which must stay unchanged while the maps are in use.
    // Keys are unique within a side, so emplace drops none.
    std::unordered_map<std::string_view, std::size_t> beforeIndex;
    for (std::size_t i = 0; i < beforeKeys.size(); ++i) beforeIndex.emplace(beforeKeys[i], i);
    std::unordered_map<std::string_view, std::size_t> afterIndex;
    for (std::size_t i = 0; i < afterKeys.size(); ++i) afterIndex.emplace(afterKeys[i], i);

    for (std::size_t i = 0; i < afterKeys.size(); ++i) {
      enter(PathStep::Kind::Element, afterKeys[i]);
      if (const auto it = beforeIndex.find(afterKeys[i]); it != beforeIndex.end()) {
        // Paired by key wherever the two stand, so a record that only moved gives no change.
        compare(before[it->second], after[i]);
      } else {
        record(Change::Kind::Added, std::nullopt, after[i]);
      }
      leave();
    }
    for (std::size_t i = 0; i < beforeKeys.size(); ++i) {
      if (afterIndex.contains(beforeKeys[i])) continue;
      enter(PathStep::Kind::Element, beforeKeys[i]);
      record(Change::Kind::Removed, before[i], std::nullopt);
      leave();
    }
  }

  // An insertion at the front shifts every pair: from [A, B] to [X, A, B], A is compared with X, B
  // with A, and the last B is an addition.
  void compareByPosition(const json& before, const json& after) {
    for (std::size_t i = 0; i < after.size(); ++i) {
      enter(PathStep::Kind::Element, std::to_string(i));
      if (i < before.size()) {
        compare(before[i], after[i]);
      } else {
        record(Change::Kind::Added, std::nullopt, after[i]);
      }
      leave();
    }
    for (std::size_t i = after.size(); i < before.size(); ++i) {
      enter(PathStep::Kind::Element, std::to_string(i));
      record(Change::Kind::Removed, before[i], std::nullopt);
      leave();
    }
  }

  // A whole value added, removed or replaced by one of another type, without
  // the members the diff leaves out (createdAt of a file that appears or disappears).
  json withoutIgnored(const json& value) {
    // Follows the value down with the same step stack, so ignoredMember sees true places. For a
    // whole fileInfos list, the steps at a record are fileInfos and [0], which is where createdAt
    // is dropped; a position serves as well as a key because only the step's kind is tested.
    if (value.is_object()) {
      json kept = json::object();
      for (const auto& [name, member] : value.items()) {
        if (ignoredMember(steps_, name)) continue;
        enter(PathStep::Kind::Member, name);
        kept[name] = withoutIgnored(member);
        leave();
      }
      return kept;
    }
    if (value.is_array()) {
      json kept = json::array();
      for (std::size_t i = 0; i < value.size(); ++i) {
        enter(PathStep::Kind::Element, std::to_string(i));
        kept.push_back(withoutIgnored(value[i]));
        leave();
      }
      return kept;
    }
    return value;
  }

  // Must run while steps_ still names the place of the change. An empty optional means no value on
  // that side, which differs from a value that is JSON null.
  void record(Change::Kind kind, const std::optional<json>& before, const std::optional<json>& after) {
    Change change{kind, joinPath(steps_), std::nullopt, std::nullopt, steps_};
    if (before) change.before = withoutIgnored(*before);
    if (after) change.after = withoutIgnored(*after);
    changes_.push_back(std::move(change));
  }

  void enter(PathStep::Kind kind, std::string name) { steps_.push_back(PathStep{kind, std::move(name)}); }
  void leave() { steps_.pop_back(); }

  std::vector<PathStep> steps_;
  std::vector<Change> changes_;
};

}  // namespace

// An element attaches without a dot: the steps lambdas, element l-1, id give "lambdas[l-1].id". No
// steps give an empty path.
std::string joinPath(const std::vector<PathStep>& steps) {
  std::string path;
  for (const PathStep& step : steps) {
    if (step.kind == PathStep::Kind::Element) {
      path += '[';
      path += step.name;
      path += ']';
    } else {
      if (!path.empty()) path += '.';
      path += step.name;
    }
  }
  return path;
}

// Pass whole configurations: the walk starts with no steps, so a nested object given here would
// have its own "id" ignored as if it were the configuration's.
std::vector<Change> diffConfigs(const nlohmann::json& before, const nlohmann::json& after) {
  Differ differ;
  differ.compare(before, after);
  return std::move(differ).takeChanges();
}

}  // namespace corvane::configdiff
