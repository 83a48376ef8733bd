// corvane-reconfig: calls the Reconfig service of a corvane-lambda-server,
// previews and rolls out reconfigurations, or watches a device's
// configuration announcements on Redis.
#include <cstdio>
#include <string>
#include <vector>

#include "reconfig_cli/calls.h"
#include "reconfig_cli/command_line.h"
#include "reconfig_cli/error_line.h"
#include "reconfig_cli/preview.h"
#include "reconfig_cli/rollout.h"
#include "reconfig_cli/watch.h"

int main(int argc, char** argv) {
  using namespace corvane::reconfigcli;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const CommandLineResult read = readCommandLine(args, corvane::settings::processEnvironment());
  // Tested before the missing invocation, so that usage asked for goes to standard output with
  // status 0, while a command line that cannot be read puts it on standard error after the reason.
  if (read.help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (!read.invocation) {
    printError(read.error);
    std::fputs(usage().c_str(), stderr);
    return kExitRefused;
  }
  switch (read.invocation->command) {
    case Command::Watch: return watch(*read.invocation);
    case Command::Preview: return preview(*read.invocation);
    case Command::Rollout: return rollout(*read.invocation);
    // These two share callServer() below. Without a default case, a compiler can warn when a new
    // command is not listed here.
    case Command::Noop:
    case Command::Reconfigure: break;
  }
  return callServer(*read.invocation);
}
