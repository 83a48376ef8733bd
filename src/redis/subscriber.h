#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer_call/call_context.h"
#include "errors/error.h"
#include "redis/client.h"
#include "redis/options.h"

namespace corvane::redis {

namespace detail {
class Connection;
class SentinelEvents;
}

// A message published on a channel that a subscriber listens to.
struct Message {
  std::string channel{};
  std::string payload{};  // byte for byte as published

  bool operator==(const Message&) const = default;
};

// One connection subscribed to channels (SUBSCRIBE) or to the channels whose
// names match patterns (PSUBSCRIBE), read by one thread.
//
// It reaches its server exactly as the client's connections do (see
// makeRedisClient): over TCP, TLS or a unix socket, authenticated when the URL
// has a password, or to the master a sentinel names. The subscription ends
// with the first failure of next(), its deadline included: every later next()
// fails the same way.
//
// Through sentinels it follows their +switch-master events as the client
// does (see makeRedisClient; unless ClientOptions::followSentinelEvents is
// off): when the master moves, the subscription ends at once with the error
// kMasterSwitched (masterSwitched() then tells so), and subscribing again
// reaches the new master. Without that, a subscriber would stay on the old
// master, which still takes subscriptions until the sentinels turn it into
// a replica, and hear nothing published on the new one meanwhile.
class Subscriber {
 public:
  static constexpr std::string_view kMasterSwitched = "redis: the master switched; subscribe again";

  // Connects, subscribes to `channels` and returns once the server confirmed
  // each of them. Every step is bounded by the URL's time-outs and the
  // context's deadline. The error is the URL's (as parseRedisUrl gives it),
  // the connection's, or the server's refusal ("NOAUTH ...").
  static Result<std::unique_ptr<Subscriber>> subscribe(const CallContext& ctx, std::string_view url,
                                                       const std::vector<std::string>& channels,
                                                       const ClientOptions& clientOptions = {});
  // The same for options already read from a URL.
  static Result<std::unique_ptr<Subscriber>> subscribe(const CallContext& ctx, const RedisOptions& options,
                                                       const std::vector<std::string>& channels,
                                                       const ClientOptions& clientOptions = {});

  // Connects and subscribes to every channel whose name matches one of
  // `patterns` (glob-style, as PSUBSCRIBE reads them: "d:tunnelOutbox:*"),
  // with the same bounds and errors as subscribe(). A message names the
  // channel it was published on.
  static Result<std::unique_ptr<Subscriber>> subscribeToPatterns(const CallContext& ctx, std::string_view url,
                                                                 const std::vector<std::string>& patterns,
                                                                 const ClientOptions& clientOptions = {});
  // The same for options already read from a URL.
  static Result<std::unique_ptr<Subscriber>> subscribeToPatterns(const CallContext& ctx, const RedisOptions& options,
                                                                 const std::vector<std::string>& patterns,
                                                                 const ClientOptions& clientOptions = {});

  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The next message, in the order the server sent them. Waits as long as it
  // takes: there is no read time-out, only the context's deadline and
  // cancellation ("cannot read from 127.0.0.1:6379: the call's deadline passed").
  // None once interrupt() was called.
  Result<std::optional<Message>> next(const CallContext& ctx);

  // Whether the subscription ended because the master switched.
  bool masterSwitched() const;

  // Has the next() waiting in another thread, and every later one, give
  // none within moments. Safe from any thread while the subscriber exists.
  void interrupt();

 private:
  // What a master switch tells the subscription, from a sentinel's thread.
  struct SwitchSignal;

  Subscriber(std::unique_ptr<detail::Connection> connection, std::shared_ptr<SwitchSignal> signal);

  // Sends `command` (SUBSCRIBE or PSUBSCRIBE) with `names` and waits for the
  // server's confirmation of each name.
  static Result<std::unique_ptr<Subscriber>> open(const CallContext& ctx, const RedisOptions& options,
                                                  std::string_view command, const std::vector<std::string>& names,
                                                  const ClientOptions& clientOptions);

  // Reads one push of the server: a message (of a channel or a pattern) is
  // kept for next(), a confirmation counted in `confirmed`; anything else is
  // a failure.
  std::optional<Error> receive(const CallContext& ctx, std::optional<std::chrono::milliseconds> timeout,
                               std::size_t& confirmed);

  std::unique_ptr<detail::Connection> connection_;
  std::deque<Message> received_;
  std::optional<Error> failed_;  // the failure that ended the subscription
  std::atomic<bool> interrupted_ = false;
  std::shared_ptr<SwitchSignal> switchSignal_;         // null unless through sentinels
  std::unique_ptr<detail::SentinelEvents> events_;    // last: its threads end first
};

}  // namespace corvane::redis
