#pragma once

#include "logging/logger.h"
#include "settings/settings.h"

namespace corvane::app {

// The command's action: builds the process's objects, serves, waits for the
// first SIGINT, then (with DRAIN_TIMEOUT) lets the calls under way finish,
// logs the shutdown lines and gives status 0 for the process to end with at
// once. SIGTERM keeps its default effect.
int run(const settings::Settings& settings, logging::Logger& logger);

}  // namespace corvane::app
