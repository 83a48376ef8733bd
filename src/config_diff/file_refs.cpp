/*
 * Turns configuration values into text in which file ids appear with their file names. The steps
 * leading to a value determine its role, and that role is carried down through nested members and
 * elements to find the ids inside. Names come from a lookup built beforehand from one
 * configuration's fileInfos, so a value should be shown with the lookup of the side it came from.
 */
#include "config_diff/file_refs.h"

#include <optional>

#include "config_diff/pending_file.h"

namespace corvane::configdiff {

namespace {

using nlohmann::json;

// What a value means, judged by the member it is found under.
enum class Role {
  Plain,
  FileId,    // the id of a file, or a list of such ids
  FileInfo,  // a fileInfos element, or the fileInfos list
};

// "id" is a file id only directly under a file info; the id of a lambda stays Plain. The other
// names count wherever they occur.
Role memberRole(std::string_view member, Role parent) {
  if (member == "scriptFileId" || member == "serviceFileId" || member == "aptKeyFileIds") return Role::FileId;
  if (member == "fileInfos") return Role::FileInfo;
  if (parent == Role::FileInfo && member == "id") return Role::FileId;
  return Role::Plain;
}

// Array elements keep the role of their array: the elements of aptKeyFileIds are file ids.
Role roleAt(const std::vector<PathStep>& steps) {
  // For fileInfos, [a.txt], id the role goes from Plain to FileInfo, stays so at the element, and
  // ends as FileId.
  Role role = Role::Plain;
  for (const PathStep& step : steps) {
    if (step.kind == PathStep::Kind::Member) role = memberRole(step.name, role);
  }
  return role;
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
// throw.
std::string text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The description of `value` when it is a single file id or file info, else nothing.
std::optional<std::string> describeSingle(const json& value, Role role, const FileNames& names) {
  // A list of ids also has this role but is no string, so it falls through and its elements are
  // described one by one.
  if (role == Role::FileId && value.is_string()) return names.describe(value.get_ref<const std::string&>());
  if (role == Role::FileInfo && value.is_object()) {
    const auto id = value.find("id");
    const auto filename = value.find("filename");
    if (id != value.end() && id->is_string() && filename != value.end() && filename->is_string()) {
      return describeFile(filename->get_ref<const std::string&>(), id->get_ref<const std::string&>());
    }
  }
  // A file info without a text id or filename ends here too, and is then shown member by member.
  return std::nullopt;
}

json withDescriptions(const json& value, Role role, const FileNames& names) {
  // Tried first, so a complete file info becomes one string and its other members are not shown.
  // With f1 known as a.key and f2 unknown, aptKeyFileIds ["f1","f2"] becomes ["a.key (f1)","f2"].
  if (std::optional<std::string> description = describeSingle(value, role, names)) return *description;
  if (value.is_object()) {
    json result = json::object();
    for (const auto& [name, member] : value.items()) {
      result[name] = withDescriptions(member, memberRole(name, role), names);
    }
    return result;
  }
  if (value.is_array()) {
    json result = json::array();
    for (const json& element : value) result.push_back(withDescriptions(element, role, names));
    return result;
  }
  return value;
}

}  // namespace

std::string describeFile(std::string_view filename, std::string_view id) {
  std::string description(filename);
  if (const std::optional<PendingFile> pending = parsePendingFileId(id)) {
    description += " (new, MD5 " + pending->md5Hex + ", " + std::to_string(pending->length) + " bytes)";
  } else {
    description += " (";
    description += id;
    description += ")";
  }
  return description;
}

// Anything missing or of the wrong type is skipped without an error, so its ids are later shown
// bare.
FileNames::FileNames(const json& config) {
  if (!config.is_object()) return;
  const auto infos = config.find("fileInfos");
  if (infos == config.end() || !infos->is_array()) return;
  for (const json& info : *infos) {
    if (!info.is_object()) continue;
    const auto id = info.find("id");
    const auto filename = info.find("filename");
    if (id == info.end() || !id->is_string() || filename == info.end() || !filename->is_string()) continue;
    // emplace keeps the first name if an id occurs twice.
    names_.emplace(id->get<std::string>(), filename->get<std::string>());
  }
}

std::string FileNames::describe(std::string_view id) const {
  const auto it = names_.find(std::string(id));
  return it == names_.end() ? std::string(id) : describeFile(it->second, id);
}

std::string displayValue(const json& value, const std::vector<PathStep>& steps, const FileNames& names) {
  const Role role = roleAt(steps);
  // Returned before text(), which would put the description in JSON quotes.
  if (std::optional<std::string> description = describeSingle(value, role, names)) return *description;
  return text(withDescriptions(value, role, names));
}

}  // namespace corvane::configdiff
