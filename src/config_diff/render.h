#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

// One line of renderText from its parts, the values already in their form
// for a reader (displayValue) and not yet escaped or shortened: for changes
// that come without their configurations, as a preview's answer does.
std::string renderLine(Change::Kind kind, std::string_view path, const std::optional<std::string>& before,
                       const std::optional<std::string>& after, bool colour);

// The longest value a line for a reader shows: a whole file or lambda in one
// line would drown the changes around it; the JSON form keeps it in full.
inline constexpr std::size_t kShownTextBytes = 120;

// `text` as a line for a reader shows a value: control characters escaped
// (withoutControls), then cut to kShownTextBytes.
std::string shownText(std::string_view text);

// `text` when it is at most `maxBytes` long; otherwise its first bytes
// followed by "…", `maxBytes` in all, never cutting a UTF-8 character in two.
std::string cutShort(std::string text, std::size_t maxBytes);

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
