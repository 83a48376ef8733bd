#include "reconfig_cli/rollout.h"

#include "reconfig_cli/reconfigure_work.h"
#include "reconfig_cli/rollout_command.h"
#include "reconfig_cli/rollout_preview.h"
#include "stop_signals/stop_signals.h"

namespace corvane::reconfigcli {

int rollout(const Invocation& invocation) {
  // Before the channel's threads start, so that none of them takes a stop
  // signal, which would end the process at once.
  stopsignals::blockStopSignals();

  // --preview: the same rollout, each device previewed instead.
  if (invocation.preview) return previewRollout(invocation);

  return runRollout(invocation, {reconfigureWork(invocation.server, invocation.timeout), &reconfigureNames(),
                                 kExitNoChange});
}

}  // namespace corvane::reconfigcli
