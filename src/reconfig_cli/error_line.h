#pragma once

#include <string>
#include <string_view>

#include "reconfig_cli/terminal_text.h"

namespace corvane::reconfigcli {

// Says why a command failed: one line on standard error, "Error: <reason>",
// with the reason's control characters escaped by `escape` (for a terminal,
// unless the command shows every other text escaped another way).
void printError(std::string_view reason, std::string (*escape)(std::string_view) = escapedForTerminal);

}  // namespace corvane::reconfigcli
