#pragma once

#include <atomic>
#include <functional>
#include <thread>

// The stop signals of the command-line tools and the development peers,
// SIGINT and SIGTERM, taken by a thread that waits for them rather than by a
// handler. (The server itself stops on the first SIGINT only: app/run.cpp.)
namespace corvane::stopsignals {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards, so that waitForStopSignal or StopSignals receives them.
// Call before any thread is started.
void blockStopSignals();

// Waits for SIGINT or SIGTERM; gives its number. The signals must be blocked.
int waitForStopSignal();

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

}  // namespace corvane::stopsignals
