/*
 * Carries one rollout from its id list to its exit status. The ids and the failed-ids file are
 * opened before the runner exists, so a bad path ends the command with no device touched. The
 * runner then reports through the sinks while it works and returns a report, from which the
 * summary is printed and the exit status chosen.
 */
#include "reconfig_cli/rollout_command.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "reconfig_cli/device_ids.h"
#include "reconfig_cli/error_line.h"
#include "reconfig_cli/failed_ids_file.h"
#include "reconfig_cli/rollout_progress.h"
#include "reconfig_cli/rollout_runner.h"
#include "stop_signals/stop_signals.h"

namespace corvane::reconfigcli {

int runRollout(const Invocation& invocation, const RolloutMode& mode) {
  auto ids = DeviceIds::open(invocation.deviceIds, invocation.from);
  if (!ids.ok()) {
    printError(ids.error().message());
    return kExitFailed;
  }
  // Created first so that a list nobody could write is known before any
  // device is touched.
  std::unique_ptr<FailedIdsFile> failedIds;
  if (invocation.failedFile) {
    auto created = FailedIdsFile::create(*invocation.failedFile);
    if (!created.ok()) {
      printError(created.error().message());
      return kExitFailed;
    }
    failedIds = std::move(created).value();
  }

  RolloutRunner runner(mode.work, {invocation.concurrency, invocation.rate, mode.names, mode.confirm,
                                   invocation.ramp, invocation.stopRules});
  RolloutProgress progress(RolloutProgress::forStandardError(*mode.names));
  // With --json standard output is kept for the JSON lines, which is why the summary goes to
  // standard error further down.
  const RolloutSinks sinks{invocation.json ? stdout : nullptr, &progress, !invocation.json, failedIds.get()};
  RolloutReport report;
  {
    // A second signal calls stop() again, which changes nothing: the devices
    // in flight always finish.
    const stopsignals::StopSignals stopSignals([&runner] { runner.stop(); });
    report = runner.run(**ids, sinks);
  }

  const std::string summary = summaryTable(report.tally, report.elapsed, *mode.names);
  std::fputs(summary.c_str(), invocation.json ? stderr : stdout);
  std::fflush(stdout);
  bool failed = report.tally.failed > 0;
  // Neither this error nor the next returns at once: devices have already been tried, so the
  // failed-ids file must still be committed.
  if (const auto refusal = (*ids)->refusal()) {
    printError(*refusal);
    failed = true;
  }
  if (const auto& error = (*ids)->readError()) {
    printError(*error);
    failed = true;
  }
  if (failedIds) {
    // Checked before the stop and halt results, so an interrupted rollout whose list can't be
    // committed gives kExitFailed, not kExitInterrupted.
    if (const Status committed = failedIds->commit(); !committed.ok()) {
      printError(committed.error().message());
      return kExitFailed;
    }
  }
  // From here the first match wins. With 1 failed and 3 not applied the status is kExitFailed; if
  // a stop rule also ended that rollout it is kExitHalted.
  if (report.stopped) return kExitInterrupted;
  if (report.halted) {
    const std::string line = "Stopped: " + *report.halted + "\n";
    std::fputs(line.c_str(), stderr);
    return kExitHalted;
  }
  if (failed) return kExitFailed;
  if (report.tally.notApplied > 0 || report.tally.moved > 0) return kExitNotApplied;
  return report.tally.changed > 0 ? mode.exitWhenChanged : kExitNoChange;
}

}  // namespace corvane::reconfigcli
