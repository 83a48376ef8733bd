#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config_diff/config_diff.h"

namespace corvane::configdiff {

// The changes as lines for a reader, each ending in "\n":
//   "+ path: value" (added), "- path: value" (removed), "~ path: before → after" (changed).
// Values are compact JSON, with file ids described by the file names that the
// fileInfos of the same side (`before` or `after`) give them; a value longer
// than 120 bytes is cut and ends in "…". Control characters in paths and values,
// line breaks among them, are escaped as in JSON ("\u000a"). With `colour`,
// each line is wrapped in an ANSI colour: green for added, red for removed,
// yellow for changed.
std::string renderText(const std::vector<Change>& changes, const nlohmann::json& before, const nlohmann::json& after,
                       bool colour);

// `text` with its control characters (C0, DEL and C1) written the way JSON
// escapes them ("\u000a"). Member names, keys, file names and ids come from
// the Store as they are: shown bare, a line break in one would start a line
// that reads as another change, an escape sequence would drive the reader's
// terminal.
std::string withoutControls(std::string_view text);

// The changes for programs, with full values:
//   [{"op": "add"|"remove"|"change", "path": ..., "before": ..., "after": ...}]
// where "before" is left out for "add" and "after" for "remove".
nlohmann::json changesToJson(const std::vector<Change>& changes);

}  // namespace corvane::configdiff
