#include "stop_signals/stop_signals.h"

#include <pthread.h>

#include <csignal>

namespace corvane::stopsignals {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForStopSignal() {
  const sigset_t set = stopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

StopSignals::StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  thread_ = std::thread([this] {
    const sigset_t set = stopSignals();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (closing_) return;
      onStop_();
    }
  });
}

StopSignals::~StopSignals() {
  // The thread's own SIGTERM ends its wait; the signal stays blocked, so a
  // stop signal arriving meanwhile changes nothing.
  closing_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace corvane::stopsignals
