/*
 * Turns a list of changes into lines for a reader or into JSON for programs. For the lines, each
 * value is first put in its display form with the file names of its own side, then escaped, cut
 * and joined to its sign and path. The JSON form takes paths and values straight from the changes,
 * neither escaped for a terminal nor shortened.
 */
#include "config_diff/render.h"

#include <string_view>

#include "config_diff/file_refs.h"

namespace corvane::configdiff {

namespace {

constexpr std::string_view kEllipsis = "…";

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string cutShort(std::string text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // With 120 bytes allowed, at most 117 are kept, since the ellipsis takes three bytes in UTF-8.
  // If byte 117 is in the middle of a character, the loop steps back to that character's first
  // byte, and the whole character is dropped.
  std::size_t cut = maxBytes > kEllipsis.size() ? maxBytes - kEllipsis.size() : 0;
  // Never cut a character of several bytes in two.
  while (cut > 0 && isUtf8Continuation(text[cut])) --cut;
  text.resize(cut);
  text += kEllipsis;
  return text;
}

// Escaping comes before cutting, so the limit counts the six bytes of an escape and not the one or
// two it replaces.
std::string shownText(std::string_view text) { return cutShort(withoutControls(text), kShownTextBytes); }

std::string renderLine(Change::Kind kind, std::string_view path, const std::optional<std::string>& before,
                       const std::optional<std::string>& after, bool colour) {
  std::string_view sign;
  std::string_view colourCode;
  switch (kind) {
    case Change::Kind::Added:
      sign = "+";
      colourCode = kGreen;
      break;
    case Change::Kind::Removed:
      sign = "-";
      colourCode = kRed;
      break;
    case Change::Kind::Changed:
      sign = "~";
      colourCode = kYellow;
      break;
  }
  std::string out;
  if (colour) out += colourCode;
  out += sign;
  out += ' ';
  // The path is escaped like the values but not cut, so a long one still tells where the change
  // is.
  out += withoutControls(path);
  out += ": ";
  if (before) out += shownText(*before);
  if (before && after) out += " → ";
  if (after) out += shownText(*after);
  if (colour) out += kReset;
  out += '\n';
  return out;
}

std::string renderText(const std::vector<Change>& changes, const nlohmann::json& before, const nlohmann::json& after,
                       bool colour) {
  // Each side has its own names, since a file may be listed in just one of the two configurations.
  const FileNames beforeNames(before);
  const FileNames afterNames(after);
  std::string out;
  for (const Change& change : changes) {
    std::optional<std::string> was;
    std::optional<std::string> is;
    if (change.before) was = displayValue(*change.before, change.steps, beforeNames);
    if (change.after) is = displayValue(*change.after, change.steps, afterNames);
    out += renderLine(change.kind, change.path, was, is, colour);
  }
  return out;
}

nlohmann::json changesToJson(const std::vector<Change>& changes) {
  nlohmann::json result = nlohmann::json::array();
  for (const Change& change : changes) {
    nlohmann::json entry = nlohmann::json::object();
    switch (change.kind) {
      case Change::Kind::Added:
        entry["op"] = "add";
        break;
      case Change::Kind::Removed:
        entry["op"] = "remove";
        break;
      case Change::Kind::Changed:
        entry["op"] = "change";
        break;
    }
    entry["path"] = change.path;
    // This asks whether there is a value, so a JSON null counts as one and is written as null.
    if (change.before) entry["before"] = *change.before;
    if (change.after) entry["after"] = *change.after;
    result.push_back(std::move(entry));
  }
  return result;
}

std::string withoutControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto code = static_cast<unsigned char>(text[i]);
    if (code == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        isUtf8Continuation(text[i + 1])) {
      // U+0080 to U+009F: their second byte is their code.
      code = static_cast<unsigned char>(text[++i]);
    } else if (code >= 0x20 && code != 0x7F) {
      out += text[i];
      continue;
    }
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 0xF];
  }
  return out;
}

}  // namespace corvane::configdiff
