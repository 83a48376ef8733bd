#include "config_diff/element_key.h"

#include <array>
#include <unordered_set>
#include <utility>

namespace corvane::configdiff {

namespace {

using nlohmann::json;

// Record lists of the device form and the member that identifies their records.
// luaModules appears at the top level and inside lambdas and trigger types alike.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kKeyMembers = {{
    {"lambdas", "id"},
    {"lambdaTriggerTypes", "id"},
    {"serviceInstances", "id"},
    {"subscriptions", "id"},
    {"endpoints", "id"},
    {"fileInfos", "filename"},
    {"systemdServices", "name"},
    {"bundles", "name"},
    {"luaModules", "module"},
}};

const std::string* textMember(const json& element, std::string_view name) {
  const auto it = element.find(name);
  return it != element.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// An APT source has no id. Its archive type, URL and distribution are what an
// APT source line starts with and what tells two lines apart ("deb" and
// "deb-src" of one repository are commonly both present); the components are
// what changes within a source.
std::optional<std::string> aptSourceKey(const json& element) {
  const std::string* archiveType = textMember(element, "archiveType");
  const std::string* url = textMember(element, "repositoryUrl");
  if (archiveType == nullptr || url == nullptr) return std::nullopt;
  std::string key = *archiveType + " " + *url;
  if (const std::string* distribution = textMember(element, "distribution")) key += " " + *distribution;
  return key;
}

std::optional<std::string> elementKey(std::string_view array, const json& element) {
  if (!element.is_object()) return std::nullopt;
  if (array == "aptSources") return aptSourceKey(element);
  for (const auto& [name, keyMember] : kKeyMembers) {
    if (name != array) continue;
    const std::string* key = textMember(element, keyMember);
    if (key == nullptr) return std::nullopt;
    return *key;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> elementKeys(std::string_view array, const json& elements) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (const json& element : elements) {
    std::optional<std::string> key = elementKey(array, element);
    if (!key || !seen.insert(*key).second) return std::nullopt;
    keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace corvane::configdiff
