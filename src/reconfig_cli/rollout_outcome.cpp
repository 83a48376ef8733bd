/*
 * Turns a call's status into a device outcome, and maps each outcome kind to its words, its
 * counter and whether it is retried. A new kind needs a place in needsRetry(), of() and count()
 * alike, or the failed-ids list, the labels and the totals stop agreeing.
 */
#include "reconfig_cli/rollout_outcome.h"

#include "errors/error.h"

namespace corvane::reconfigcli {

DeviceOutcome failedOutcome(const grpc::Status& status) {
  DeviceOutcome outcome;
  outcome.kind = OutcomeKind::Failed;
  outcome.fields["code"] = statusCodeName(status.error_code());
  outcome.fields["error"] = status.error_message();
  outcome.failure = statusText(status);
  return outcome;
}

bool needsRetry(OutcomeKind kind) {
  return kind == OutcomeKind::Failed || kind == OutcomeKind::NotApplied || kind == OutcomeKind::Moved;
}

const OutcomeNames::Words& OutcomeNames::of(OutcomeKind kind) const {
  switch (kind) {
    case OutcomeKind::Changed: return changed;
    case OutcomeKind::Unchanged: return unchanged;
    case OutcomeKind::Applied: return applied;
    case OutcomeKind::NotApplied: return notApplied;
    case OutcomeKind::Moved: return moved;
    // Failed shares the return after the switch, so a value outside the enum still yields valid
    // words.
    case OutcomeKind::Failed: break;
  }
  return failed;
}

const OutcomeNames& reconfigureNames() {
  // Built once on first use and kept until the program ends, so a RolloutMode can hold a plain
  // pointer to it. The words for applied, not applied and moved come from the member defaults.
  static const OutcomeNames names{{"reconfigured", "reconfigured"}, {"unchanged", "unchanged"}, {"failed", "failed"}};
  return names;
}

const OutcomeNames& previewNames() {
  static const OutcomeNames names{{"would-change", "would change"}, {"no-change", "no change"}, {"failed", "failed"}};
  return names;
}

void RolloutTally::count(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Changed: ++changed; return;
    case OutcomeKind::Unchanged: ++unchanged; return;
    case OutcomeKind::Failed: ++failed; return;
    case OutcomeKind::Applied: ++applied; return;
    case OutcomeKind::NotApplied: ++notApplied; return;
    case OutcomeKind::Moved: ++moved; return;
  }
}

}  // namespace corvane::reconfigcli
