#pragma once

#include <functional>
#include <span>
#include <string>

#include "logging/logger.h"
#include "settings/settings.h"

namespace corvane::app {

inline constexpr const char* kCommandName = "corvane-lambda-server";

// Chooses the log threshold (trace, else debug, else info) and the line form
// (time stamps off under systemd, which adds its own) from the settings.
void initConfig(const settings::Settings& settings, logging::Logger& logger);

// The command's action, run once the command line has been read.
using RunAction = std::function<int(const settings::Settings&, logging::Logger&)>;

// Runs the command: reads the command line into `settings`, prints the usage
// for -h/--help, runs initConfig, then `run`. A refused command line is
// reported on standard error and ends in the fatal "Failed executing".
// Gives the process's exit status.
int executeCommand(std::span<const std::string> args, settings::Settings& settings, logging::Logger& logger,
                   const RunAction& run);

}  // namespace corvane::app
