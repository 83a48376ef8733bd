#pragma once

// The calls of one connection whose request is still arriving, oldest
// progress first, for the reset of requests that stall
// (FrontOptions::requestProgressTimeout). A call is entered when its request
// goes upstream unfinished, moved to the back each time it moves, and left
// when its request ends or the call closes; so the oldest is always at the
// front and finding what is due costs nothing per call.

#include <chrono>
#include <list>
#include <optional>
#include <vector>

namespace corvane::http2_front::detail {

struct Call;

class RequestProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // Where a call stands in the order, held by the call.
  struct Place {
    std::optional<std::list<Call*>::iterator> entry;
    Clock::time_point last;
  };

  // The call moved now (or starts being watched).
  void moved(Call& call, Clock::time_point now);
  // The call is no longer watched.
  void forget(Call& call);
  // When the longest-waiting call last moved; none when no call is watched.
  std::optional<Clock::time_point> oldest() const;
  // The calls that have not moved since `before`, oldest first.
  std::vector<Call*> stalledSince(Clock::time_point before) const;

 private:
  std::list<Call*> order_;
};

}  // namespace corvane::http2_front::detail
