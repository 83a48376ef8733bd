/*
 * Keeps one current master address behind a mutex; sentinel events and sentinel answers both end
 * in moveTo(), which ignores an address already known and otherwise stores it, then tells the
 * callback, the counters and the log.
 */
#include "redis/master_route.h"

#include <utility>

namespace corvane::redis::detail {

MasterRoute::MasterRoute(std::string masterName, const logging::Logger* logger, ClientStats* stats)
    : masterName_(std::move(masterName)), logger_(logger), stats_(stats) {}

std::optional<Endpoint> MasterRoute::master() const {
  std::lock_guard lock(mutex_);
  return master_;
}

bool MasterRoute::switched(const Endpoint& to, const std::string& sentinel) { return moveTo(to, sentinel, "event"); }

void MasterRoute::named(const Endpoint& master, const std::string& sentinel) {
  {
    std::lock_guard lock(mutex_);
    if (!master_) {
      master_ = master;  // the first master: nothing to switch from
      return;
    }
  }
  // moveTo() locks the same non-recursive mutex, so the block above must end first; it compares
  // again under its own lock.
  moveTo(master, sentinel, "query");
}

bool MasterRoute::moveTo(const Endpoint& to, const std::string& sentinel, std::string_view learnedFrom) {
  std::lock_guard lock(mutex_);
  if (master_ == to) return false;
  const std::string from = master_ ? master_->address() : "";
  master_ = to;
  // Runs with mutex_ held: the callback must not call back into this route, and master() waits
  // until it is done.
  if (onSwitch_) onSwitch_(to);
  if (stats_ != nullptr) stats_->masterSwitched(learnedFrom);
  if (logger_ != nullptr) {
    logger_->component("redis")
        .withField("master", masterName_)
        .withField("from", from)
        .withField("to", to.address())
        .withField("sentinel", sentinel)
        .withField("learned_from", learnedFrom)
        .info("Redis master switched");
  }
  return true;
}

}  // namespace corvane::redis::detail
