#pragma once

#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "redis/client_stats.h"

namespace corvane::redis::testing {

// A client's counts as a test reads them, taken from any thread.
class CountingClientStats final : public ClientStats {
 public:
  // The pool's figures: connections in use now, waits for a free one, and
  // waits that ran out.
  struct PoolFigures {
    long long inUse = 0;
    long long waits = 0;
    long long waitTimeouts = 0;
    bool operator==(const PoolFigures&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const PoolFigures& f) {
      return out << "{inUse " << f.inUse << ", waits " << f.waits << ", waitTimeouts " << f.waitTimeouts << "}";
    }
  };

  void connectionTaken() override { change([](PoolFigures& f) { ++f.inUse; }); }
  void connectionReturned() override { change([](PoolFigures& f) { --f.inUse; }); }
  void waitedForConnection() override { change([](PoolFigures& f) { ++f.waits; }); }
  void connectionWaitTimedOut() override { change([](PoolFigures& f) { ++f.waitTimeouts; }); }
  void masterSwitched(std::string_view learnedFrom) override {
    std::lock_guard lock(mutex_);
    ++switches_[std::string(learnedFrom)];
  }

  PoolFigures pool() const {
    std::lock_guard lock(mutex_);
    return pool_;
  }
  // The master switches learned so ("event", "query").
  long long masterSwitches(std::string_view learnedFrom) const {
    std::lock_guard lock(mutex_);
    const auto found = switches_.find(learnedFrom);
    return found == switches_.end() ? 0 : found->second;
  }

 private:
  template <typename Change>
  void change(Change change) {
    std::lock_guard lock(mutex_);
    change(pool_);
  }

  mutable std::mutex mutex_;
  PoolFigures pool_;
  std::map<std::string, long long, std::less<>> switches_;
};

}  // namespace corvane::redis::testing
