#include "peer_call/wake_up.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>

namespace corvane {

namespace {

// The one thread the waits' timers run on, started at first use and never
// stopped. A timer's handler ends a wait and the task goes on there until it
// next waits (a peer call, another wait), which is short; nothing that blocks
// runs there, so a slow peer holding the blocking-work threads cannot make a
// wait end late.
boost::asio::io_context& timers() {
  static auto* const context = [] {
    auto* io = new boost::asio::io_context(1);
    std::thread([io] {
      const auto keepRunning = boost::asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return *context;
}

}  // namespace

bool WakeUp::Awaiter::await_suspend(std::coroutine_handle<> task) {
  wakeUp_->task_ = task;
  // The timer's handler keeps the WakeUp (and the timer) until it has run,
  // at the time or never later; it ends the wait unless wake() came first.
  auto timer = std::make_shared<boost::asio::steady_timer>(timers());
  timer->expires_after(until_ - Clock::now());
  timer->async_wait([wakeUp = wakeUp_, timer](const boost::system::error_code&) { wakeUp->end(false); });
  return !wakeUp_->secondHere_.exchange(true, std::memory_order_acq_rel);
}

void WakeUp::end(bool woken) {
  if (ended_.exchange(true, std::memory_order_acq_rel)) return;
  woken_ = woken;
  if (secondHere_.exchange(true, std::memory_order_acq_rel)) task_.resume();
}

}  // namespace corvane
