/*
 * Holds one time limit with its reason and an optional stop check; a waiting step sleeps until
 * nextCheck and then asks exceeded whether to give up.
 */
#include "net_client/deadline.h"

#include <algorithm>
#include <utility>

namespace corvane::netclient {

Deadline::Deadline(std::chrono::milliseconds timeout, std::string reason) : reason_(std::move(reason)) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // Comparing with the room left keeps a huge timeout from overflowing the clock. A negative one
  // counts as zero.
  at_ = timeout >= room ? Clock::time_point::max() : now + std::max(timeout, std::chrono::milliseconds(0));
}

void Deadline::notAfter(Clock::time_point at, std::string reason) {
  if (at > at_) return;
  at_ = at;
  reason_ = std::move(reason);
}

void Deadline::stopWhen(StopCheck check) { stop_ = std::move(check); }

std::optional<std::string> Deadline::exceeded() const {
  if (stop_) {
    if (auto reason = stop_()) return reason;
  }
  if (Clock::now() >= at_) return reason_;
  return std::nullopt;
}

Deadline::Clock::time_point Deadline::nextCheck() const {
  if (!stop_) return at_;
  const auto now = Clock::now();
  // With 20 ms left at_ itself is returned, with 200 ms left a point 50 ms away.
  return at_ - now > kStopCheckInterval ? now + kStopCheckInterval : at_;
}

}  // namespace corvane::netclient
