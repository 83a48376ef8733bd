#pragma once

#include <atomic>
#include <coroutine>
#include <functional>
#include <utility>

namespace corvane {

// What an operation calls once, with its outcome, when it ends.
template <typename Outcome>
using CompletionCallback = std::function<void(Outcome)>;

// Awaits one callback: `begin` is called with the CompletionCallback to call
// once, with the outcome, when the operation ends (gRPC's callback API calls
// it on one of its threads, or at once when the call cannot start). The
// awaiting coroutine goes on with that outcome on the thread that called it.
// Made by completion<Outcome>(begin).
template <typename Outcome, typename Begin>
class Completion {
 public:
  explicit Completion(Begin begin) : begin_(std::move(begin)) {}

  bool await_ready() const noexcept { return false; }
  // Whichever comes second, the end of begin_() or the callback, resumes
  // the coroutine: the callback when it came later, or else this function by
  // not suspending.
  bool await_suspend(std::coroutine_handle<> awaiter) {
    awaiter_ = awaiter;
    begin_(CompletionCallback<Outcome>([this](Outcome outcome) {
      outcome_ = std::move(outcome);
      if (secondHere_.exchange(true, std::memory_order_acq_rel)) awaiter_.resume();
    }));
    return !secondHere_.exchange(true, std::memory_order_acq_rel);
  }
  Outcome await_resume() { return std::move(outcome_); }

 private:
  Begin begin_;
  std::coroutine_handle<> awaiter_;
  Outcome outcome_{};
  std::atomic<bool> secondHere_{false};
};

template <typename Outcome, typename Begin>
Completion<Outcome, Begin> completion(Begin begin) {
  return Completion<Outcome, Begin>(std::move(begin));
}

}  // namespace corvane
