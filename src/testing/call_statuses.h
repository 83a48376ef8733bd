#pragma once

// The statuses of calls made on gRPC's callback API, kept as they end: for
// tests that start many calls at once and then wait for some of them.

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane::testing {

class CallStatuses {
 public:
  // The callback to give one call: it keeps the call's status.
  std::function<void(grpc::Status)> keep() {
    return [this](grpc::Status status) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(std::move(status));
      ended_.notify_all();
    };
  }

  // Whether `count` calls have ended, waiting up to `within` for them.
  bool await(std::size_t count, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, within, [&] { return statuses_.size() >= count; });
  }

  // The statuses so far, in the order the calls ended.
  std::vector<grpc::Status> all() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<grpc::Status> statuses_;
};

}  // namespace corvane::testing
