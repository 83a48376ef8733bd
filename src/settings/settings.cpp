/*
 * Keeps the declared flags and the values given on the command line, and answers typed reads by
 * first resolving the key to text, then parsing that text. The source decides how a uint16 is
 * parsed: environment text goes through a lenient reader, command-line values and defaults through
 * a strict one, both built on parseMagnitude. setFromCommandLine validates and normalises before
 * storing, so a stored number or boolean always parses again. The listing resolves keys the same
 * way and then masks by secrecy.
 */
#include "settings/settings.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "urls/url.h"

namespace corvane::settings {
namespace {

// Parses an unsigned magnitude: hexadecimal after 0x or 0X, octal after 0o, 0O
// or a bare leading 0 ("017" is 15), binary after 0b or 0B, else decimal; no
// sign, spaces or digit separators. None on bad syntax or overflow of 64 bits.
std::optional<std::uint64_t> parseMagnitude(std::string_view text, bool* overflow) {
  *overflow = false;
  if (text.empty()) return std::nullopt;
  unsigned base = 10;
  // The size test lets a plain "0" through as decimal zero instead of a prefix without digits. OR
  // with 0x20 folds an upper-case prefix letter to lower case.
  if (text.size() >= 2 && text[0] == '0') {
    const char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x') {
      base = 16, text.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, text.remove_prefix(2);
    } else if (p == 'b') {
      base = 2, text.remove_prefix(2);
    } else {
      base = 8, text.remove_prefix(1);
    }
    // A prefix with nothing after it, such as "0x", is refused.
    if (text.empty()) return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Letters decode up to 35, so this test is what refuses "0xg" (16 in base 16) and "08" (8 in
    // base 8).
    if (digit >= base) return std::nullopt;
    // Tested before multiplying, because unsigned arithmetic would wrap unnoticed. For
    // 18446744073709551616 the last step has value 1844674407370955161 and digit 6; the limit is
    // then 1844674407370955160, so it is refused as overflow.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      *overflow = true;
      return std::nullopt;
    }
    value = value * base + digit;
  }
  return value;
}

// "3000.00" reads as "3000": a decimal point followed only by zeros is dropped.
std::string_view trimZeroDecimal(std::string_view s) {
  // Scans from the end and gives up at the first character that is neither "0" nor ".", so
  // "3000.50" stays whole. "3000." stays whole too, since no zero follows the point.
  bool foundZero = false;
  for (std::size_t i = s.size(); i > 0; --i) {
    switch (s[i - 1]) {
      case '.':
        if (foundZero) return s.substr(0, i - 1);
        break;
      case '0':
        foundZero = true;
        break;
      default:
        return s;
    }
  }
  return s;
}

std::string defaultFor(const Flag* flag) { return flag ? flag->defaultValue : std::string(); }

}  // namespace

Environment processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate getenv's pointer.
    return std::string(value);
  };
}

std::optional<bool> parseBoolean(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return std::nullopt;
}

std::optional<std::uint16_t> parseUint16Flag(std::string_view text, std::string* reason) {
  bool overflow = false;
  const auto value = parseMagnitude(text, &overflow);
  if (!value || *value > std::numeric_limits<std::uint16_t>::max()) {
    // A value that fits 64 bits but not 16, such as 70000, and one that overflowed 64 bits get the
    // same reason; the overflow flag tells the latter from bad syntax. The reason is written only
    // on refusal, which setFromCommandLine relies on.
    if (reason) *reason = (value || overflow) ? kAbove65535 : kNotAWholeNumber;
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*value);
}

std::uint16_t parseUint16Environment(std::string_view text) {
  text = trimZeroDecimal(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  bool overflow = false;
  const auto magnitude = parseMagnitude(text, &overflow);
  if (!magnitude || negative) return 0;
  // Magnitudes beyond the signed 64-bit range give 0; smaller ones wrap, so 70000 becomes 70000 -
  // 65536 = 4464.
  if (*magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  return static_cast<std::uint16_t>(*magnitude & 0xFFFF);
}

Settings::Settings(Environment environment) : environment_(std::move(environment)) {}

void Settings::declare(Flag flag) { flags_.push_back(std::move(flag)); }

// The first match wins if a name is declared twice. The pointer refers into flags_, so a later
// declare may invalidate it.
const Flag* Settings::findFlag(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// Stores the canonical form: "0x1F90" for a uint16 is kept as "8080", and "T" for a boolean as
// "true". A repeated flag overwrites its earlier value; a refused one leaves it untouched.
std::optional<std::string> Settings::setFromCommandLine(const Flag& flag, std::string_view value) {
  std::string stored(value);
  std::string reason;
  switch (flag.type) {
    case FlagType::Boolean:
      if (auto b = parseBoolean(value)) {
        stored = *b ? "true" : "false";
      } else {
        reason = kNeitherTrueNorFalse;
      }
      break;
    case FlagType::Uint16:
      if (auto n = parseUint16Flag(value, &reason)) stored = std::to_string(*n);
      break;
    case FlagType::Text:
      break;
  }
  // An empty reason means acceptance, so every refusing branch above has to set one.
  if (!reason.empty()) {
    return "--" + flag.name + ": \"" + std::string(value) + "\" " + reason;
  }
  given_.insert_or_assign(flag.name, std::move(stored));
  return std::nullopt;
}

std::string Settings::environmentName(std::string_view key) {
  std::string name(key);
  for (char& c : name) {
    if (c == '-') {
      c = '_';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return name;
}

Settings::Resolved Settings::resolve(std::string_view key) const {
  // A value given as empty ("--email-domain=") still wins here, whereas an empty variable falls
  // through to the default.
  if (auto it = given_.find(key); it != given_.end()) return {it->second, Source::CommandLine};
  if (auto value = environment_(environmentName(key)); value && !value->empty()) {
    return {*value, Source::EnvironmentVariable};
  }
  // A key without a flag resolves to empty text, which reads as false or 0.
  return {defaultFor(findFlag(key)), Source::Default};
}

std::string Settings::text(std::string_view key) const { return resolve(key).text; }

// Unreadable text gives false, not the flag's default.
bool Settings::boolean(std::string_view key) const { return parseBoolean(resolve(key).text).value_or(false); }

std::uint16_t Settings::uint16(std::string_view key) const {
  const Resolved resolved = resolve(key);
  // PORT set to "3000.00" therefore reads as 3000, although --port refuses that text.
  if (resolved.source == Source::EnvironmentVariable) return parseUint16Environment(resolved.text);
  return parseUint16Flag(resolved.text).value_or(0);
}

std::string Settings::listing() const {
  std::vector<const Flag*> sorted;
  for (const auto& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "map[";
  for (const Flag* flag : sorted) {
    // 4 is the length of "map[", so the first entry gets no space before it.
    if (out.size() > 4) out += ' ';
    std::string value = text(flag->name);
    // An empty secret stays unmasked, which shows in the listing that it is not set.
    if (flag->secrecy == Secrecy::Secret && !value.empty()) {
      value = kSecretMask;
    } else if (flag->secrecy == Secrecy::Url) {
      value = urls::redactPassword(value);
    }
    out += flag->name;
    out += ':';
    out += value;
  }
  out += ']';
  return out;
}

}  // namespace corvane::settings
