#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace corvane::reconfigcli {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards, so that StopSignals receives them. Call before any
// thread is started.
void blockStopSignals();

// Runs `onStop` on a thread of its own each time SIGINT or SIGTERM arrives,
// until the object goes. The signals must be blocked (blockStopSignals).
class StopSignals {
 public:
  explicit StopSignals(std::function<void()> onStop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::function<void()> onStop_;
  std::atomic<bool> closing_ = false;
  std::thread thread_;
};

}  // namespace corvane::reconfigcli
