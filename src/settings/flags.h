#pragma once

#include "settings/settings.h"

namespace corvane::settings {

// Declares the nine flags of the server (corvane-lambda-server), each bound
// to the settings key of the same name. `lambda-url` has no flag: only
// LAMBDA_URL sets it. The other commands (corvane-reconfig, the development
// peers) declare flags of their own.
void Configure(Settings& settings);

}  // namespace corvane::settings
