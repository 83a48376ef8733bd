#include "app/command.h"

#include <unistd.h>

#include "settings/command_line.h"

namespace corvane::app {
namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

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
    writeAll(STDERR_FILENO, "Error: " + parsed.error + "\n" + settings::usageText(settings, kCommandName) + "\n");
    logger.withError(std::string_view(parsed.error)).fatal("Failed executing");
    return 1;
  }
  if (parsed.commandLine->help) {
    writeAll(STDOUT_FILENO, settings::usageText(settings, kCommandName));
    return 0;
  }
  initConfig(settings, logger);
  return run(settings, logger);
}

}  // namespace corvane::app
