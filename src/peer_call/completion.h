#pragma once

#include <atomic>
#include <coroutine>
#include <functional>
#include <utility>

namespace corvane {

// Awaits one callback: `begin` is called with the function to call once,
// with the outcome, when the operation ends (gRPC's callback API calls it on
// one of its threads, or at once when the call cannot start). The awaiting
// coroutine goes on with that outcome on the thread that called it.
template <typename Outcome>
class Completion {
 public:
  using Done = std::function<void(Outcome)>;
  explicit Completion(std::function<void(Done)> begin) : begin_(std::move(begin)) {}

  bool await_ready() const noexcept { return false; }
  // Whichever comes second, the end of begin_() or the callback, resumes
  // the coroutine: the callback when it came later, or else this function by
  // not suspending.
  bool await_suspend(std::coroutine_handle<> awaiter) {
    awaiter_ = awaiter;
    begin_([this](Outcome outcome) {
      outcome_ = std::move(outcome);
      if (secondHere_.exchange(true, std::memory_order_acq_rel)) awaiter_.resume();
    });
    return !secondHere_.exchange(true, std::memory_order_acq_rel);
  }
  Outcome await_resume() { return std::move(outcome_); }

 private:
  std::function<void(Done)> begin_;
  std::coroutine_handle<> awaiter_;
  Outcome outcome_{};
  std::atomic<bool> secondHere_{false};
};

}  // namespace corvane
