/*
 * Runs previews through the ordinary rollout by presenting a device that would change as Changed.
 * The preview names and kExitWouldChange then give that kind its meaning, and no confirmation is
 * set.
 */
#include "reconfig_cli/rollout_preview.h"

#include <memory>

#include "reconfig_cli/preview.h"
#include "reconfig_cli/rollout_command.h"

namespace corvane::reconfigcli {

int previewRollout(const Invocation& invocation) {
  // Shared because DeviceWork must be copyable, while a Previewer owns its stub through a
  // unique_ptr.
  const auto previewer = std::make_shared<const Previewer>(invocation);
  DeviceWork work = [previewer](const std::string& deviceId) {
    const auto result = previewer->preview(deviceId);
    if (!result.ok()) return failedOutcome(result.error().toGrpcStatus());
    DeviceOutcome outcome;
    outcome.kind = result->would_change() ? OutcomeKind::Changed : OutcomeKind::Unchanged;
    outcome.fields = previewFields(*result);
    return outcome;
  };
  return runRollout(invocation, {std::move(work), &previewNames(), kExitWouldChange});
}

}  // namespace corvane::reconfigcli
