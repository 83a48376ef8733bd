/*
 * Runs one polling loop per peer and keeps its latest result in states_, which loops and questions
 * share under mutex_. The constructor fills states_ before the first thread starts, so the vector
 * never moves under a loop. One condition variable serves both ways: a finished check wakes
 * awaitFirstChecks, and the destructor wakes pausing loops to be joined.
 */
#include "metrics/readiness.h"

#include <utility>

namespace corvane::metrics {

Readiness::Readiness(std::vector<Peer> peers, std::chrono::steady_clock::duration interval) : interval_(interval) {
  for (const Peer& peer : peers) states_.push_back({peer.name, false, std::nullopt});
  for (std::size_t i = 0; i < peers.size(); ++i) {
    threads_.emplace_back([this, i, check = std::move(peers[i].check)] { checkForever(i, check); });
  }
}

Readiness::~Readiness() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void Readiness::checkForever(std::size_t index, std::function<Status(const CallContext&)> check) {
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    const Status status = check(CallContext::withDeadline(std::chrono::system_clock::now() + kCheckTimeout));
    std::unique_lock lock(mutex_);
    State& state = states_[index];
    state.checked = true;
    state.failure.reset();
    if (!status.ok()) state.failure = state.name + ": " + statusCodeName(status.error().toGrpcStatus().error_code());
    changed_.notify_all();
    // The predicate makes the wake-ups from other loops' results harmless. If the check outlasted
    // interval_, the deadline is already past and the next check starts at once.
    if (changed_.wait_until(lock, began + interval_, [this] { return stopping_; })) return;
  }
}

bool Readiness::awaitFirstChecks(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] {
    for (const State& state : states_) {
      if (!state.checked) return false;
    }
    return true;
  });
}

std::vector<std::string> Readiness::failingPeers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> failing;
  for (const State& state : states_) {
    if (!state.checked) {
      failing.push_back(state.name + ": " + std::string(kNotCheckedYet));
    } else if (state.failure) {
      failing.push_back(*state.failure);
    }
  }
  return failing;
}

}  // namespace corvane::metrics
