#pragma once

#include "settings/settings.h"

namespace corvane::settings {

// Declares the command's nine flags, each bound to the settings key of the
// same name. `lambda-url` has no flag: only LAMBDA_URL sets it.
void Configure(Settings& settings);

}  // namespace corvane::settings
