#pragma once

#include "reconfig_cli/command_line.h"
#include <optional>

#include "reconfig_cli/rollout_outcome.h"
#include "reconfig_cli/rollout_runner.h"

namespace corvane::reconfigcli {

// What a rollout does to each device, and how it speaks of it.
struct RolloutMode {
  DeviceWork work;
  const OutcomeNames* names = &reconfigureNames();
  // The exit status when no device failed and some changed (kExitNoChange
  // when reconfiguring, kExitWouldChange when previewing).
  int exitWhenChanged = kExitNoChange;
  // --confirm: each reconfigured device is confirmed (see Confirmer).
  std::optional<RolloutConfirmation> confirm{};
};

// Runs a rollout as the command does: the ids of the invocation (arguments,
// then --from), --concurrency and --rate, the JSON lines (--json) or failures
// on standard output or error, the progress on standard error, the summary
// table at the end (on standard output, or on standard error with --json),
// the --failed file; SIGINT or SIGTERM stops it (a second is ignored).
// A stop rule that ends the starts is said as "Stopped: <why>" on standard
// error after the summary.
// Gives kExitInterrupted after a stop, kExitHalted after a stop rule, kExitFailed when a device failed or
// the ids or the --failed file could not be read or written or an id line
// was left out for its length ("Error: <reason>"
// on standard error; an unreadable --from before any device is tried),
// kExitNotApplied when a confirmed device did not apply its configuration
// (not applied, or moved), `mode.exitWhenChanged` when a device changed,
// kExitNoChange otherwise.
//
// SIGINT and SIGTERM must be blocked already (stopsignals::blockStopSignals),
// in every thread.
int runRollout(const Invocation& invocation, const RolloutMode& mode);

}  // namespace corvane::reconfigcli
