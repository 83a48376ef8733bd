/*
 * Keeps watched calls in a list ordered by last movement, each call holding its own node's
 * iterator so that moving or dropping it needs no search.
 */
#include "http2_front/request_progress.h"

#include "http2_front/call.h"

namespace corvane::http2_front::detail {

void RequestProgress::moved(Call& call, Clock::time_point now) {
  Place& place = call.progress;
  if (place.entry) {
    // Splicing keeps the stored iterator valid.
    order_.splice(order_.end(), order_, *place.entry);
  } else {
    place.entry = order_.insert(order_.end(), &call);
  }
  place.last = now;
}

void RequestProgress::forget(Call& call) {
  Place& place = call.progress;
  if (!place.entry) return;
  order_.erase(*place.entry);
  place.entry.reset();
}

std::optional<RequestProgress::Clock::time_point> RequestProgress::oldest() const {
  if (order_.empty()) return std::nullopt;
  return order_.front()->progress.last;
}

std::vector<Call*> RequestProgress::stalledSince(Clock::time_point before) const {
  std::vector<Call*> stalled;
  for (Call* call : order_) {
    // Stopping here relies on `now` never going backwards between moved() calls; a call last moved
    // exactly at `before` counts as stalled.
    if (call->progress.last > before) break;
    stalled.push_back(call);
  }
  return stalled;
}

}  // namespace corvane::http2_front::detail
