#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "logging/entry.h"

namespace corvane::logging {

// How lines are laid out; fixed once the command line has been read.
struct FormatOptions {
  // Leave the time out of every line (a supervisor such as systemd adds its own).
  bool disableTimestamp = false;
  // Terminal form only: the full time stamp instead of the seconds since start.
  bool fullTimestamp = false;
};

// The local time to the second in RFC 3339 form: "2026-12-15T04:55:26+01:00",
// or with "Z" when the local offset is zero.
std::string rfc3339Local(std::chrono::system_clock::time_point time);

// A value as written in a line: bare when empty or made only of ASCII letters,
// digits and - . _ / @ ^ +; otherwise double-quoted as appendQuoted writes it.
void appendValue(std::string& out, std::string_view value);

// Double-quoted with backslash escapes: \" \\ \a \b \f \n \r \t \v, other
// non-printable characters as \xHH, \uHHHH or \UHHHHHHHH, invalid UTF-8 bytes as
// \xHH, printable characters (non-ASCII ones too) unchanged.
void appendQuoted(std::string& out, std::string_view value);

// key=value pairs: time, level, msg, then the fields in ascending key order.
std::string formatPlainLine(const Entry& entry, const FormatOptions& options);

// The coloured form for a terminal: level in four upper-case letters, time in
// brackets, message padded to 44 columns, then the coloured field keys.
std::string formatTerminalLine(const Entry& entry, const FormatOptions& options,
                               std::chrono::system_clock::time_point processStart);

}  // namespace corvane::logging
