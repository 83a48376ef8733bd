/*
 * Builds the whole line before writing it, so that it goes out in one call.
 */
#include "reconfig_cli/error_line.h"

#include <cstdio>

namespace corvane::reconfigcli {

void printError(std::string_view reason, std::string (*escape)(std::string_view)) {
  const std::string line = "Error: " + escape(reason) + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace corvane::reconfigcli
