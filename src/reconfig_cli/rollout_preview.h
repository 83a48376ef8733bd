#pragma once

#include "reconfig_cli/command_line.h"

namespace corvane::reconfigcli {

// rollout --preview: the rollout of runRollout (rollout_command.h) with each
// device previewed instead of reconfigured. SIGINT and SIGTERM are blocked
// already.
int previewRollout(const Invocation& invocation);

}  // namespace corvane::reconfigcli
