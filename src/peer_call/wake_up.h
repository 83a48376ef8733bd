#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <memory>

namespace corvane {

// A task's wait for another to wake it, that ends by itself at a given time:
// the waker keeps the WakeUp (shared) and calls wake(); the task does
// `co_await WakeUp::until(wakeUp, time)`, which gives true when it was woken,
// false when the time came first. Each WakeUp serves one wait.
class WakeUp : public std::enable_shared_from_this<WakeUp> {
 public:
  using Clock = std::chrono::system_clock;

  // Ends the wait, now or, when the task has not begun to wait yet, as soon
  // as it does. Only the first of wake() and the time counts.
  void wake() { end(true); }

  class Awaiter {
   public:
    Awaiter(std::shared_ptr<WakeUp> wakeUp, Clock::time_point until) : wakeUp_(std::move(wakeUp)), until_(until) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> task);
    bool await_resume() const noexcept { return wakeUp_->woken_; }

   private:
    std::shared_ptr<WakeUp> wakeUp_;
    Clock::time_point until_;
  };
  static Awaiter until(std::shared_ptr<WakeUp> wakeUp, Clock::time_point time) { return {std::move(wakeUp), time}; }

 private:
  void end(bool woken);

  std::coroutine_handle<> task_;
  bool woken_ = false;
  std::atomic<bool> ended_{false};      // wake() or the time: the first claims the end
  std::atomic<bool> secondHere_{false};  // the end and the task's suspension: the second resumes
};

}  // namespace corvane
