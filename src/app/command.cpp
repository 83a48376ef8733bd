/*
 * Turns a command line into the process's exit status. The settings are filled first, the logger
 * is set up from them, and then the action runs with both, so the action can rely on the chosen
 * log level.
 */
#include "app/command.h"

#include <unistd.h>

#include "settings/command_line.h"

namespace corvane::app {

void initConfig(const settings::Settings& settings, logging::Logger& logger) {
  if (settings.boolean("trace")) {
    logger.setLevel(logging::Level::Trace);
  } else if (settings.boolean("debug")) {
    logger.setLevel(logging::Level::Debug);
  } else {
    logger.setLevel(logging::Level::Info);
  }
  logger.setFormatOptions({.disableTimestamp = settings.boolean("systemd"), .fullTimestamp = true});
}

int executeCommand(std::span<const std::string> args, settings::Settings& settings, logging::Logger& logger,
                   const RunAction& run) {
  const auto parsed = settings::parseCommandLine(settings, args);
  if (!parsed.commandLine) {
    settings::writeAll(STDERR_FILENO,
                       "Error: " + parsed.error + "\n" + settings::usageText(settings, kCommandName) + "\n");
    // initConfig has not run yet, so this line comes out with the level and format the logger
    // already had.
    logger.withError(std::string_view(parsed.error)).fatal("Failed executing");
    return 1;
  }
  if (parsed.commandLine->help) {
    // Help ends here with status 0, before the logger is changed or `run` is called.
    settings::writeAll(STDOUT_FILENO, settings::usageText(settings, kCommandName));
    return 0;
  }
  initConfig(settings, logger);
  return run(settings, logger);
}

}  // namespace corvane::app
