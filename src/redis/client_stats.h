#pragma once

#include <string_view>

namespace corvane::redis {

// What a Redis client counts: its pool's connections in use, the callers who
// found none free and those whose wait for one ran out, and the switches of
// the master of a client through sentinels. The application gives the client
// an implementation through ClientOptions::stats; every method may be called
// from any thread.
class ClientStats {
 public:
  virtual ~ClientStats() = default;

  // A connection taken from the pool, and given back (or dropped) by its taker.
  virtual void connectionTaken() = 0;
  virtual void connectionReturned() = 0;
  // A caller found no connection free and waited, counted once per call.
  virtual void waitedForConnection() = 0;
  // A caller's wait for a free connection ran out of time.
  virtual void connectionWaitTimedOut() = 0;
  // The master of a client through sentinels moved, learned from a
  // sentinel's "event" or, the events missed, from its answer to a "query".
  virtual void masterSwitched(std::string_view learnedFrom) = 0;
};

}  // namespace corvane::redis
