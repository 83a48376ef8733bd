// Two device-form configurations, as they come from the Store, compared and
// rendered. The input is the first document, a NUL byte and the second one
// (without a NUL, the document is compared with itself); inputs that are not
// two JSON objects are ignored.
//
// What must hold:
// - a configuration compared with itself has no changes;
// - two have no changes exactly when they are equal once the members the diff
//   leaves out are removed and the arrays whose order it ignores (arrays of
//   scalars, record lists with a key per element) are sorted;
// - every change's path is its steps joined; an addition has only the value
//   after, a removal only the one before, a change both, and they differ; no
//   change shows a left-out member;
// - comparing the other way round gives the same changes, additions and
//   removals swapped and each change's values swapped;
// - the text has one line per change, starting with its sign, is valid UTF-8,
//   holds no control character but the line ends, and is the coloured text
//   without its colour codes;
// - the JSON form has one entry per change, with its values, and survives a
//   strict dump and a parse.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_diff/config_diff.h"
#include "config_diff/element_key.h"
#include "config_diff/render.h"
#include "testing/fuzz_check.h"

namespace {

using corvane::configdiff::Change;
using corvane::configdiff::PathStep;
using corvane::testing::fuzzFailure;
using nlohmann::json;

// The device form comes from a schema whose messages nest a few levels deep;
// deeper documents are not configurations, and the diff recurses per level.
constexpr int kMaxDepth = 32;

// Integers beyond 2^53 do not fit a double exactly, and the JSON library
// compares an integer with a floating-point number as doubles: 2^53+1 equals
// 2^53.0, which equals 2^53, which does not equal 2^53+1. No matching by value
// is consistent with an equality that is not transitive. The device form never
// holds such integers: it writes 64-bit ones as strings.
constexpr std::uint64_t kMaxExactInteger = std::uint64_t{1} << 53;

// Within the depth and with integers a double holds exactly.
bool inDomain(const json& value, int depth) {
  if (depth > kMaxDepth) return false;
  switch (value.type()) {
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>() <= kMaxExactInteger;
    case json::value_t::number_integer: {
      const std::int64_t n = value.get<std::int64_t>();
      return n >= -static_cast<std::int64_t>(kMaxExactInteger) && n <= static_cast<std::int64_t>(kMaxExactInteger);
    }
    case json::value_t::object:
    case json::value_t::array:
      for (const json& member : value) {
        if (!inDomain(member, depth + 1)) return false;
      }
      return true;
    default:
      return true;
  }
}

std::optional<json> parseObject(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object() || !inDomain(value, 0)) return std::nullopt;
  return value;
}

bool isScalar(const json& value) { return !value.is_object() && !value.is_array(); }

// The members the diff leaves out, stated from its contract: the configuration's
// id and fileIds at the top, the upload time of a file info.
bool leftOut(const std::vector<PathStep>& where, const std::string& member) {
  if (where.empty()) return member == "id" || member == "fileIds";
  return where.size() == 2 && where[0] == PathStep{PathStep::Kind::Member, "fileInfos"} &&
         where[1].kind == PathStep::Kind::Element && member == "createdAt";
}

// `value`, found at `where`, without the left-out members and with the arrays
// whose order the diff ignores sorted: two configurations without changes
// between them have the same canonical form, and only those. Without
// `sortArrays`, only the left-out members go, as the diff shows whole values.
json canonical(const json& value, std::vector<PathStep>& where, bool sortArrays) {
  if (value.is_object()) {
    json result = json::object();
    for (const auto& [name, member] : value.items()) {
      if (leftOut(where, name)) continue;
      where.push_back({PathStep::Kind::Member, name});
      result[name] = canonical(member, where, sortArrays);
      where.pop_back();
    }
    return result;
  }
  if (!value.is_array()) return value;

  json result = json::array();
  for (std::size_t i = 0; i < value.size(); ++i) {
    where.push_back({PathStep::Kind::Element, std::to_string(i)});
    result.push_back(canonical(value[i], where, sortArrays));
    where.pop_back();
  }
  if (!sortArrays) return result;
  if (std::all_of(result.begin(), result.end(), isScalar)) {
    auto& elements = result.get_ref<json::array_t&>();
    std::stable_sort(elements.begin(), elements.end());
    return result;
  }
  if (where.empty() || where.back().kind != PathStep::Kind::Member) return result;
  // The keys are members the diff never leaves out, so the canonical elements keep them.
  const std::optional<std::vector<std::string>> keys = corvane::configdiff::elementKeys(where.back().name, value);
  if (!keys) return result;
  std::vector<std::pair<std::string, json>> keyed;
  for (std::size_t i = 0; i < keys->size(); ++i) keyed.emplace_back((*keys)[i], std::move(result[i]));
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  json sorted = json::array();
  for (auto& [key, element] : keyed) sorted.push_back(std::move(element));
  return sorted;
}

json canonical(const json& value, bool sortArrays) {
  std::vector<PathStep> where;
  return canonical(value, where, sortArrays);
}

const char* kindName(Change::Kind kind) {
  switch (kind) {
    case Change::Kind::Added: return "add";
    case Change::Kind::Removed: return "remove";
    case Change::Kind::Changed: return "change";
  }
  return "?";
}

std::string describe(const std::vector<Change>& changes) {
  return corvane::configdiff::changesToJson(changes).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A change as text, to compare lists of changes as multisets; `reversed` as
// the same change seen from the other side.
std::string changeKey(const Change& change, bool reversed) {
  Change::Kind kind = change.kind;
  std::optional<json> before = change.before;
  std::optional<json> after = change.after;
  if (reversed) {
    if (kind == Change::Kind::Added) {
      kind = Change::Kind::Removed;
    } else if (kind == Change::Kind::Removed) {
      kind = Change::Kind::Added;
    }
    std::swap(before, after);
  }
  json steps = json::array();
  for (const PathStep& step : change.steps) steps.push_back({step.kind == PathStep::Kind::Member, step.name});
  json key = {kindName(kind), change.path, steps, before ? json::array({*before}) : json::array(),
              after ? json::array({*after}) : json::array()};
  return key.dump();
}

void checkChanges(const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    if (change.path != corvane::configdiff::joinPath(change.steps)) {
      fuzzFailure("a path is not its steps joined", change.path);
    }
    const bool wellFormed = change.kind == Change::Kind::Added     ? !change.before && change.after
                            : change.kind == Change::Kind::Removed ? change.before && !change.after
                                                                   : change.before && change.after;
    if (!wellFormed) fuzzFailure("a change without the values of its kind", describe({change}));
    if (change.kind == Change::Kind::Changed && *change.before == *change.after) {
      fuzzFailure("a change between equal values", describe({change}));
    }
    // A left-out member is neither a change of its own nor shown inside a whole value.
    for (std::size_t i = 0; i < change.steps.size(); ++i) {
      const std::vector<PathStep> where(change.steps.begin(), change.steps.begin() + static_cast<std::ptrdiff_t>(i));
      if (change.steps[i].kind == PathStep::Kind::Member && leftOut(where, change.steps[i].name)) {
        fuzzFailure("a change of a left-out member", change.path);
      }
    }
    for (const std::optional<json>* value : {&change.before, &change.after}) {
      if (!*value) continue;
      std::vector<PathStep> where = change.steps;
      if (canonical(**value, where, false) != **value) {
        fuzzFailure("a value shows a left-out member", describe({change}));
      }
    }
  }
}

void checkSymmetry(const std::vector<Change>& forward, const std::vector<Change>& backward) {
  std::vector<std::string> forwardKeys;
  for (const Change& change : forward) forwardKeys.push_back(changeKey(change, false));
  std::vector<std::string> backwardKeys;
  for (const Change& change : backward) backwardKeys.push_back(changeKey(change, true));
  std::sort(forwardKeys.begin(), forwardKeys.end());
  std::sort(backwardKeys.begin(), backwardKeys.end());
  if (forwardKeys != backwardKeys) {
    fuzzFailure("the other way round gives other changes", describe(forward) + " vs " + describe(backward));
  }
}

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing beyond U+10FFFF.
bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// A C0 control character, DEL, or a C1 control character (two bytes in UTF-8), at `i`.
bool controlAt(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return true;
  return c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

bool hasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (controlAt(text, i)) return true;
  }
  return false;
}

// `text` without its SGR colour codes (ESC "[" digits "m").
std::string withoutColours(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end < text.size() && text[end] == 'm') {
        i = end + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

void checkText(const std::vector<Change>& changes, const json& before, const json& after) {
  const std::string plain = corvane::configdiff::renderText(changes, before, after, false);
  const std::string coloured = corvane::configdiff::renderText(changes, before, after, true);

  std::vector<std::string_view> lines;
  std::string_view rest = plain;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) fuzzFailure("the text does not end with a line end", plain);
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  if (lines.size() != changes.size()) {
    fuzzFailure("the text has another number of lines than changes",
                std::to_string(changes.size()) + " changes: " + plain);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string sign = changes[i].kind == Change::Kind::Added     ? "+ "
                             : changes[i].kind == Change::Kind::Removed ? "- "
                                                                        : "~ ";
    // A path with control characters is shown escaped; any other as it is.
    const std::string start = hasControl(changes[i].path) ? sign : sign + changes[i].path + ": ";
    if (!lines[i].starts_with(start)) fuzzFailure("a line does not start with its change", std::string(lines[i]));
    for (std::size_t k = 0; k < lines[i].size(); ++k) {
      if (controlAt(lines[i], k)) fuzzFailure("a line holds a control character", std::string(lines[i]));
    }
  }
  // The parser refuses strings that are not UTF-8, so every string of the input is.
  if (!validUtf8(plain)) fuzzFailure("the text is not UTF-8", plain);
  if (withoutColours(coloured) != plain) fuzzFailure("the coloured text is not the text in colour", coloured);
}

void checkJson(const std::vector<Change>& changes) {
  const json form = corvane::configdiff::changesToJson(changes);
  if (!form.is_array() || form.size() != changes.size()) fuzzFailure("the JSON form has another number of entries");
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& change = changes[i];
    json expected = {{"op", kindName(change.kind)}, {"path", change.path}};
    if (change.before) expected["before"] = *change.before;
    if (change.after) expected["after"] = *change.after;
    if (form[i] != expected) fuzzFailure("a JSON entry is not its change", describe({change}));
  }
  std::string dumped;
  try {
    dumped = form.dump();
  } catch (const json::exception& e) {
    fuzzFailure("the JSON form cannot be dumped", e.what());
  }
  const json reparsed = json::parse(dumped, nullptr, false);
  if (reparsed.is_discarded() || reparsed != form) fuzzFailure("the dumped JSON form reads back otherwise", dumped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::optional<json> a = parseObject(input.substr(0, nul));
  if (!a) return 0;
  const std::optional<json> b = nul == std::string_view::npos ? a : parseObject(input.substr(nul + 1));
  if (!b) return 0;

  for (const json* side : {&*a, &*b}) {
    const std::vector<Change> self = corvane::configdiff::diffConfigs(*side, *side);
    if (!self.empty()) fuzzFailure("a configuration differs from itself", describe(self));
  }

  const std::vector<Change> forward = corvane::configdiff::diffConfigs(*a, *b);
  const std::vector<Change> backward = corvane::configdiff::diffConfigs(*b, *a);
  checkChanges(forward);
  checkChanges(backward);
  checkSymmetry(forward, backward);

  const bool same = canonical(*a, true) == canonical(*b, true);
  if (forward.empty() != same) {
    fuzzFailure(same ? "changes between equivalent configurations" : "no changes between different configurations",
                describe(forward));
  }

  checkText(forward, *a, *b);
  checkJson(forward);
  return 0;
}
