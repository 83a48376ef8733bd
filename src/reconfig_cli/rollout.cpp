#include "reconfig_cli/rollout.h"

#include "reconfig_cli/calls.h"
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

  const auto channel = serverChannel(invocation.server);
  RolloutMode mode{reconfigureWork(channel, invocation.timeout), &reconfigureNames(), kExitNoChange};
  if (invocation.confirm.count() > 0) {
    mode.confirm = RolloutConfirmation{deviceStateCall(channel, invocation.timeout),
                                       reannounceCall(channel, invocation.timeout), invocation.confirm};
  }
  return runRollout(invocation, mode);
}

}  // namespace corvane::reconfigcli
