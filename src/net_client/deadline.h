#pragma once

// When a blocking step must give up, and what it says then.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace corvane::netclient {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  // Gives a reason to stop at once, or none to go on.
  using StopCheck = std::function<std::optional<std::string>()>;

  // No time limit: only a stop check (see stopWhen) ends the step.
  Deadline() = default;
  // `timeout` from now; exceeded() then says `reason`.
  Deadline(std::chrono::milliseconds timeout, std::string reason);

  // Brings the deadline forward to `at` when that is not later than it is
  // now; exceeded() then says `reason` once it has passed.
  void notAfter(Clock::time_point at, std::string reason);
  // Also ends the step as soon as `check` gives a reason, which exceeded()
  // then says (before any time limit's). Looked at no more than
  // kStopCheckInterval apart while a step waits.
  void stopWhen(StopCheck check);

  // Why the step must stop now, if it must.
  std::optional<std::string> exceeded() const;
  // When to look at exceeded() again: the deadline, or sooner when a stop
  // check must be looked at.
  Clock::time_point nextCheck() const;
  // The time limit; Clock::time_point::max() when there is none.
  Clock::time_point at() const { return at_; }

  static constexpr std::chrono::milliseconds kStopCheckInterval{50};

 private:
  Clock::time_point at_ = Clock::time_point::max();
  std::string reason_;
  StopCheck stop_;
};

}  // namespace corvane::netclient
