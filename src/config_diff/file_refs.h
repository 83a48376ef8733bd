#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config_diff/config_diff.h"

namespace corvane::configdiff {

// "<filename> (<id>)", or "<filename> (new, MD5 <hex>, <length> bytes)" for a
// file the Store does not keep yet (see pending_file.h).
std::string describeFile(std::string_view filename, std::string_view id);

// The file names of one side of a diff, by file id, from its fileInfos.
class FileNames {
 public:
  explicit FileNames(const nlohmann::json& config);

  // describeFile for the file with `id`, or `id` alone when the configuration
  // has no file info for it.
  std::string describe(std::string_view id) const;

 private:
  std::unordered_map<std::string, std::string> names_;
};

// `value`, found at `steps`, as text for a reader: compact JSON, except that
// file ids (scriptFileId, serviceFileId, aptKeyFileIds, the id of a file info)
// and file infos are described with their file names. A value that is itself a
// file id or file info is described bare; inside a larger value, the
// description takes the place of the id as a JSON string.
std::string displayValue(const nlohmann::json& value, const std::vector<PathStep>& steps, const FileNames& names);

}  // namespace corvane::configdiff
