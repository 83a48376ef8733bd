#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace corvane::settings {

struct CommandLine {
  bool help = false;
  std::vector<std::string> positional;  // accepted and ignored by the command
};

struct CommandLineResult {
  std::optional<CommandLine> commandLine;
  std::string error;  // the reason, when the command line was refused
};

// Reads long options ("--name value", "--name=value"; a boolean flag alone
// means true and takes its value only after "="), "-h"/"--help", and
// positional arguments; "--" ends the options. Values go into `settings`.
CommandLineResult parseCommandLine(Settings& settings, std::span<const std::string> args);

// The usage text: the usage line and every flag with its type, usage text and
// non-empty default, sorted by name.
std::string usageText(const Settings& settings, std::string_view command);

// Writes all of `bytes` to the descriptor, unbuffered: the usage and error
// texts of the commands, which may end the process right after.
void writeAll(int fd, std::string_view bytes);

}  // namespace corvane::settings
