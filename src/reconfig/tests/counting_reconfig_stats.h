#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "reconfig/reconfig_stats.h"

namespace corvane::reconfig::testing {

// What a reconfiguration counted, in order, one line per count:
// "reconfigured", "unchanged", "failed <step>", "announced <receivers>",
// "announcement failed", "lambda <outcome>".
class CountingReconfigStats final : public ReconfigStats {
 public:
  void reconfigured(bool changed) override { add(changed ? "reconfigured" : "unchanged"); }
  void reconfigureFailed(std::string_view step) override { add("failed " + std::string(step)); }
  void announced(long long receivers) override { add("announced " + std::to_string(receivers)); }
  void announcementFailed() override { add("announcement failed"); }
  void lambdaRan(std::string_view outcome) override { add("lambda " + std::string(outcome)); }

  std::vector<std::string> counted() const {
    std::lock_guard lock(mutex_);
    return counted_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    counted_.push_back(std::move(line));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> counted_;
};

}  // namespace corvane::reconfig::testing
