/*
 * Renders a log entry as one line, either as key=value pairs or in a coloured, padded form for
 * terminals. Both formatters take the fields in map order, rename keys that clash and hand the
 * values to `appendValue`. That leaves simple values bare and has the others quoted, decoding
 * UTF-8 one code point at a time and escaping what is invalid or unprintable. No state is kept
 * between calls, but local times follow the process time zone.
 */
#include "logging/text_format.h"

#include <ctime>
#include <cstdio>
#include <string_view>

namespace corvane::logging {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// An empty value needs no quotes. Bytes from 0x80 up are not bare characters, so all non-ASCII
// text is quoted.
bool needsQuoting(std::string_view value) {
  for (unsigned char c : value) {
    if (!isBareChar(c)) return true;
  }
  return false;
}

// Decodes one UTF-8 sequence at the front of `s`; gives the code point and its
// length, or -1 with length 1 for an invalid byte.
std::pair<long, std::size_t> decodeCodePoint(std::string_view s) {
  // The view must not be empty; `appendQuoted` checks that before each call.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  long cp = 0;
  // The smallest code point that may use this length. It rejects overlong forms: C0 80 decodes to
  // 0, which is below 0x80.
  long min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < len) return {-1, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: for C3 A9, 0x03 is shifted to 0xC0 and joined with
    // 0x29 to give 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Printable as Unicode's graphic characters plus the ASCII space: control,
// format, separator (but U+0020), private-use and non-character code points are not.
bool isPrintable(long cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp < 0xA0) return true;
  switch (cp) {
    case 0xA0: case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x8E2: case 0x1680: case 0x180E:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF: case 0x110BD: case 0x110CD: case 0xE0001:
      return false;
    default:
      break;
  }
  // The mask test matches the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
  if ((cp >= 0x600 && cp <= 0x605) || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) ||
      (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE || (cp >= 0x13430 && cp <= 0x1343F) ||
      (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A) || (cp >= 0xE0020 && cp <= 0xE007F) ||
      cp >= 0xF0000) {
    return false;
  }
  return true;
}

void appendHexEscape(std::string& out, char kind, unsigned long value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

int levelColor(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return 31;
    case Level::Warning: return 33;
    case Level::Info: return 36;
    case Level::Debug:
    case Level::Trace: return 37;
  }
  return 37;
}

// Field keys that would collide with the fixed keys are written as "fields.<key>".
std::string_view fieldKey(std::string_view key, std::string& scratch) {
  // The result points into `key` or `scratch`, so it must be used before the next call with the
  // same scratch.
  if (key == "time" || key == "level" || key == "msg") {
    scratch = "fields.";
    scratch += key;
    return scratch;
  }
  return key;
}

// Pads to 44 code points by counting the bytes that do not continue a UTF-8 sequence: "café" has 5
// bytes, counts as 4 and gets 40 spaces. One trailing newline is dropped, and a longer message is
// left whole.
void appendPaddedMessage(std::string& out, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  out += message;
  std::size_t codePoints = 0;
  for (unsigned char c : message) {
    if ((c & 0xC0) != 0x80) ++codePoints;
  }
  for (; codePoints < 44; ++codePoints) out += ' ';
}

}  // namespace

std::string rfc3339Local(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[40];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buffer, n);
  // Seconds east of UTC. For 19800 the hours are 19800 / 3600 = 5 and the minutes 1800 / 60 = 30,
  // giving +05:30. The sign is written first and then removed, so that neither part prints a minus
  // of its own.
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    out += offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(buffer, sizeof buffer, "%02ld:%02ld", offset / 3600, (offset % 3600) / 60);
    out += buffer;
  }
  return out;
}

void appendQuoted(std::string& out, std::string_view value) {
  out += '"';
  while (!value.empty()) {
    auto [cp, len] = decodeCodePoint(value);
    if (cp < 0) {
      // Here `len` is 1, so only the bad byte is escaped and decoding resumes right after it.
      appendHexEscape(out, 'x', static_cast<unsigned char>(value[0]), 2);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintable(cp)) {
      out.append(value.substr(0, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            appendHexEscape(out, 'x', static_cast<unsigned long>(cp), 2);
          } else if (cp < 0x10000) {
            appendHexEscape(out, 'u', static_cast<unsigned long>(cp), 4);
          } else {
            appendHexEscape(out, 'U', static_cast<unsigned long>(cp), 8);
          }
      }
    }
    value.remove_prefix(len);
  }
  out += '"';
}

void appendValue(std::string& out, std::string_view value) {
  if (needsQuoting(value)) {
    appendQuoted(out, value);
  } else {
    out += value;
  }
}

std::string formatPlainLine(const Entry& entry, const FormatOptions& options) {
  std::string out;
  out.reserve(64 + entry.message.size() + 32 * entry.fields.size());
  auto pair = [&out](std::string_view key, std::string_view value) {
    // The line is empty only before its first pair, so the spacing is right with or without a
    // time.
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    appendValue(out, value);
  };
  if (!options.disableTimestamp) pair("time", rfc3339Local(entry.time));
  pair("level", levelName(entry.level));
  if (!entry.message.empty()) pair("msg", entry.message);
  std::string scratch;
  // The order follows the original keys, so a renamed key stays where its short name sorts.
  for (const auto& [key, value] : entry.fields) pair(fieldKey(key, scratch), value);
  out += '\n';
  return out;
}

std::string formatTerminalLine(const Entry& entry, const FormatOptions& options,
                               std::chrono::system_clock::time_point processStart) {
  const std::string color = std::to_string(levelColor(entry.level));
  std::string out;
  out.reserve(96 + entry.message.size() + 32 * entry.fields.size());
  out += "\x1b[" + color + "m";
  // Relies on lowercase ASCII names: "error" is cut to "erro" and becomes "ERRO".
  for (char c : levelName(entry.level).substr(0, 4)) out += static_cast<char>(c - 'a' + 'A');
  out += "\x1b[0m";
  if (options.disableTimestamp) {
    out += ' ';
  } else if (!options.fullTimestamp) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(entry.time - processStart).count();
    char buffer[32];
    // Four digits are a minimum: 7 gives [0007] and 12345 gives [12345].
    std::snprintf(buffer, sizeof buffer, "[%04lld] ", static_cast<long long>(seconds));
    out += buffer;
  } else {
    out += '[' + rfc3339Local(entry.time) + "] ";
  }
  appendPaddedMessage(out, entry.message);
  // Each field brings a space of its own, so two spaces separate the message column from the first
  // field.
  out += ' ';
  std::string scratch;
  for (const auto& [key, value] : entry.fields) {
    out += " \x1b[" + color + "m";
    out += fieldKey(key, scratch);
    out += "\x1b[0m=";
    appendValue(out, value);
  }
  out += '\n';
  return out;
}

}  // namespace corvane::logging
