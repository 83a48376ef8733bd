#pragma once

// Following the sentinels' +switch-master events, so that a client through
// sentinels moves to a new master the moment it is promoted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "logging/logger.h"
#include "redis/connection.h"
#include "redis/master_route.h"

namespace corvane::redis::detail {

// How long a sentinel's follower waits before subscribing again after a
// failure: `first` after the first failure of an outage, twice as long after
// each further one, never longer than `last`.
struct SentinelBackoff {
  std::chrono::milliseconds first = std::chrono::milliseconds(100);
  std::chrono::milliseconds last = std::chrono::seconds(5);
};

// One thread per sentinel followed, each subscribed to "+switch-master" on
// its sentinel and handing every event for the route's master name to
// MasterRoute::switched(). The first sentinel is the one of the URL; each
// time its subscription is (re)made, it is asked for the others
// (SENTINEL SENTINELS <name>), which are followed as well.
//
// Bounds, for sentinels are peers too: at most kMaxSentinels sentinels (and
// so threads and subscribed connections) are followed; each thread has one
// subscribed connection and, while it asks for the other sentinels, one more
// for that; a reply from a sentinel longer than kMaxSentinelReplyBytes ends
// its connection as a protocol error.
//
// A subscription that fails or ends is made again after a back-off
// (SentinelBackoff). Logged through the "redis" component: "Following Redis
// sentinel" (debug, fields sentinel and master) each time a subscription is
// in place; "Lost Redis sentinel" (warning, fields sentinel, error and
// retry_in) once per outage, further failed attempts at debug level.
class SentinelEvents {
 public:
  // Sentinels are deployed three or five to a master; eight leaves room to
  // spare while a sentinel is replaced.
  static constexpr std::size_t kMaxSentinels = 8;
  // An event is about 100 bytes; SENTINEL SENTINELS answers about 1 kB a
  // sentinel.
  static constexpr std::size_t kMaxSentinelReplyBytes = 64 * 1024;
  // The longest one attempt to subscribe may take (the time-outs bound its
  // steps as well).
  static constexpr std::chrono::seconds kSubscribeTimeout{10};

  // Starts following `first` and returns at once. `logger` may be null.
  SentinelEvents(std::shared_ptr<MasterRoute> route, Endpoint first, const logging::Logger* logger,
                 SentinelBackoff backoff = {});
  // Stops every thread: within moments while they read or wait, after the
  // attempt under way while they subscribe.
  ~SentinelEvents();
  SentinelEvents(const SentinelEvents&) = delete;
  SentinelEvents& operator=(const SentinelEvents&) = delete;

  // The sentinels followed now (their addresses).
  std::set<std::string> sentinels() const;

 private:
  struct Follower {
    Endpoint sentinel;
    bool first = false;
    Connection* subscribed = nullptr;  // the one being read, guarded by mutex_
    std::thread thread{};
  };

  // Starts following `sentinel` unless it is followed already or the bound
  // is reached. Requires mutex_.
  void follow(const Endpoint& sentinel, bool first);
  void run(Follower& follower);
  // Asks the first sentinel for the others and follows them.
  void discover(const Endpoint& sentinel);
  // A connection to `sentinel` subscribed to +switch-master.
  Result<std::unique_ptr<Connection>> subscribe(const Endpoint& sentinel);
  // Reads events until the subscription fails (its error) or is stopped (none).
  std::optional<Error> read(Connection& connection, const std::string& sentinel);
  // Waits `time` unless stopped first; false when stopped.
  bool pause(std::chrono::milliseconds time);

  const std::shared_ptr<MasterRoute> route_;
  std::optional<logging::FieldLogger> log_;
  const SentinelBackoff backoff_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;           // guarded by mutex_
  std::list<Follower> followers_;   // guarded by mutex_; never shrinks before the end
};

}  // namespace corvane::redis::detail
