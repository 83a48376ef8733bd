#include "peer_call/wake_up.h"

#include <boost/asio/steady_timer.hpp>

#include "peer_call/blocking_work.h"

namespace corvane {

bool WakeUp::Awaiter::await_suspend(std::coroutine_handle<> task) {
  wakeUp_->task_ = task;
  // The timer's handler keeps the WakeUp (and the timer) until it has run,
  // at the time or never later; it ends the wait unless wake() came first.
  auto timer = std::make_shared<boost::asio::steady_timer>(blockingWorkExecutor());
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
