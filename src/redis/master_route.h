#pragma once

// Which server a client through sentinels sends its commands to, and what
// happens when the master switches.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "redis/client_stats.h"
#include "redis/connection.h"

namespace corvane::redis::detail {

// The master of one name as this client knows it: first as a sentinel names
// it when the first connection opens, then as the sentinels' +switch-master
// events (or, when those were missed, a later answer of a sentinel) move it.
// Safe for concurrent use.
//
// A switch to another address is handled once, however many sentinels
// report it: the pool is told to use only the new master (which closes or
// retires every connection to another server), it is counted, and it is
// logged at info as "Redis master switched" with the fields master (the
// name), from and to (the addresses), sentinel (the one that reported it
// first) and learned_from ("event", or "query" when a sentinel's answer to a
// new connection revealed it).
class MasterRoute {
 public:
  // Called with the new master, before the switch is logged.
  using OnSwitch = std::function<void(const Endpoint& master)>;

  // `logger` and `stats` may be null; both must outlive the route.
  MasterRoute(std::string masterName, const logging::Logger* logger, ClientStats* stats);
  MasterRoute(const MasterRoute&) = delete;
  MasterRoute& operator=(const MasterRoute&) = delete;

  // Must be set before the route is used.
  void onSwitch(OnSwitch callback) { onSwitch_ = std::move(callback); }

  const std::string& masterName() const { return masterName_; }

  // The master known now; none before a sentinel named one.
  std::optional<Endpoint> master() const;

  // A +switch-master event of `sentinel` for this route's name; false when
  // it names the master known already.
  bool switched(const Endpoint& to, const std::string& sentinel);
  // A sentinel's answer to get-master-addr-by-name, for a new connection.
  void named(const Endpoint& master, const std::string& sentinel);

 private:
  bool moveTo(const Endpoint& to, const std::string& sentinel, std::string_view learnedFrom);

  const std::string masterName_;
  const logging::Logger* const logger_;
  ClientStats* const stats_;
  OnSwitch onSwitch_;

  mutable std::mutex mutex_;  // held through a switch, so that switches are handled one at a time
  std::optional<Endpoint> master_;
};

}  // namespace corvane::redis::detail
