#include "metrics/readiness.h"

#include <utility>

namespace corvane::metrics {

Readiness::Readiness(std::vector<Peer> peers, std::chrono::steady_clock::duration interval) : interval_(interval) {
  for (Peer& peer : peers) states_.push_back({std::move(peer), std::nullopt, std::nullopt});
}

std::vector<std::string> Readiness::failingPeers() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> failing;
  for (State& state : states_) {
    if (!state.checkedAt || now - *state.checkedAt >= interval_) {
      const Status status =
          state.peer.check(CallContext::withDeadline(std::chrono::system_clock::now() + kCheckTimeout));
      state.checkedAt = std::chrono::steady_clock::now();
      state.failure.reset();
      if (!status.ok()) state.failure = state.peer.name + ": " + statusCodeName(status.error().toGrpcStatus().error_code());
    }
    if (state.failure) failing.push_back(*state.failure);
  }
  return failing;
}

}  // namespace corvane::metrics
