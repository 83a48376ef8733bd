#pragma once

#include "reconfig_cli/command_line.h"

namespace corvane::reconfigcli {

// The rollout command: reconfigures (or with --preview previews) every device
// the invocation names, --concurrency at once. See usage() for its output and
// exit statuses.
//
// Blocks SIGINT and SIGTERM: call it before any thread is started.
int rollout(const Invocation& invocation);

}  // namespace corvane::reconfigcli
