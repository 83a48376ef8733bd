/*
 * Dials one connection, subscribes on it and hands the messages it receives to a single reader.
 * The public entry points parse or check their input and meet in open(), which dials, sends the
 * command and calls receive() until the server has confirmed every name; next() then calls
 * receive() until a message is queued, a failure is recorded or interrupt() was called. Through
 * sentinels, a SwitchSignal shared with the route's callback lets a sentinel thread break the
 * blocked read and tell the reader why. Those threads start after the confirmations and must end
 * before the connection does.
 */
#include "redis/subscriber.h"

#include <exception>
#include <mutex>
#include <utility>

#include "redis/connection.h"
#include "redis/dialers.h"
#include "redis/master_route.h"
#include "redis/sentinel_events.h"

namespace corvane::redis {

using detail::Connection;
using detail::Timeouts;

// Owned jointly by the Subscriber and the route's callback, so the callback can use it without
// touching the Subscriber. The connection pointer does not own its target; it stays valid because
// ~Subscriber() ends the sentinel threads before connection_ is destroyed.
struct Subscriber::SwitchSignal {
  std::mutex mutex;
  bool switched = false;             // guarded by mutex
  Connection* connection = nullptr;  // the subscribed one, once there is one; guarded by mutex

  void masterMoved() {
    std::lock_guard lock(mutex);
    // Set before the interrupt and under the same mutex, so a reader woken by that interrupt finds
    // the flag when next() asks masterSwitched().
    switched = true;
    if (connection != nullptr) connection->interrupt();
  }
};

Subscriber::Subscriber(std::unique_ptr<Connection> connection, std::shared_ptr<SwitchSignal> signal)
    : connection_(std::move(connection)), switchSignal_(std::move(signal)) {
  // The signal is null for a direct connection, and also through sentinels when
  // followSentinelEvents is off.
  if (switchSignal_ == nullptr) return;
  std::lock_guard lock(switchSignal_->mutex);
  switchSignal_->connection = connection_.get();
}

Subscriber::~Subscriber() {
  events_.reset();  // no switch is reported to this subscriber from here on
}

// Takes the signal's mutex because a sentinel thread may be writing the flag. Once true it stays
// true: nothing here clears it.
bool Subscriber::masterSwitched() const {
  if (switchSignal_ == nullptr) return false;
  std::lock_guard lock(switchSignal_->mutex);
  return switchSignal_->switched;
}

Result<std::unique_ptr<Subscriber>> Subscriber::subscribe(const CallContext& ctx, std::string_view url,
                                                          const std::vector<std::string>& channels,
                                                          const ClientOptions& clientOptions) {
  auto options = parseRedisUrl(url);
  if (!options.ok()) return options.error();
  return subscribe(ctx, options.value(), channels, clientOptions);
}

Result<std::unique_ptr<Subscriber>> Subscriber::subscribe(const CallContext& ctx, const RedisOptions& options,
                                                          const std::vector<std::string>& channels,
                                                          const ClientOptions& clientOptions) {
  // Refused before dialling: with no names the confirmation loop in open() would have nothing to
  // wait for.
  if (channels.empty()) return Error::local("redis: no channel to subscribe to");
  return open(ctx, options, "SUBSCRIBE", channels, clientOptions);
}

Result<std::unique_ptr<Subscriber>> Subscriber::subscribeToPatterns(const CallContext& ctx, std::string_view url,
                                                                    const std::vector<std::string>& patterns,
                                                                    const ClientOptions& clientOptions) {
  auto options = parseRedisUrl(url);
  if (!options.ok()) return options.error();
  return subscribeToPatterns(ctx, options.value(), patterns, clientOptions);
}

Result<std::unique_ptr<Subscriber>> Subscriber::subscribeToPatterns(const CallContext& ctx,
                                                                    const RedisOptions& options,
                                                                    const std::vector<std::string>& patterns,
                                                                    const ClientOptions& clientOptions) {
  if (patterns.empty()) return Error::local("redis: no pattern to subscribe to");
  return open(ctx, options, "PSUBSCRIBE", patterns, clientOptions);
}

Result<std::unique_ptr<Subscriber>> Subscriber::open(const CallContext& ctx, const RedisOptions& options,
                                                     std::string_view command, const std::vector<std::string>& names,
                                                     const ClientOptions& clientOptions) {
  // Checked first, so a call that is already cancelled or past its deadline dials nothing.
  if (ctx.done()) return Error::local(detail::contextError(ctx));
  try {
    // Through sentinels, the route learns the master the subscription is
    // made on, and the sentinels' events are followed once it is made. The
    // route neither counts nor logs switches: the client's own route does
    // that for the process.
    std::shared_ptr<detail::MasterRoute> route;
    std::shared_ptr<SwitchSignal> signal;
    std::optional<detail::Endpoint> sentinel;
    const auto* throughSentinel = std::get_if<SentinelOptions>(&options);
    if (throughSentinel != nullptr && clientOptions.followSentinelEvents) {
      auto endpoint = detail::sentinelEndpointOf(*throughSentinel);
      if (!endpoint.ok()) return endpoint.error();
      sentinel = std::move(endpoint.value());
      route = std::make_shared<detail::MasterRoute>(throughSentinel->masterName, nullptr, nullptr);
      signal = std::make_shared<SwitchSignal>();
      // The callback copies the shared_ptr instead of capturing the Subscriber, which does not
      // exist yet at this point.
      route->onSwitch([signal](const detail::Endpoint&) { signal->masterMoved(); });
    }
    auto dialer = detail::makeDialer(options, clientOptions, route);
    if (!dialer.ok()) return dialer.error();
    auto dialled = dialer.value()(ctx);
    if (!dialled.ok()) return dialled.error();
    // Null when the options name sentinels; the default read time-out is then used for the
    // confirmations.
    const auto* server = std::get_if<ConnectOptions>(&options);
    // The constructor is private, so make_unique cannot reach it. Holding the result here at once
    // means that every early return below also closes the connection.
    std::unique_ptr<Subscriber> subscriber(new Subscriber(std::move(dialled.value()), std::move(signal)));

    std::vector<std::string> words{std::string(command)};
    words.insert(words.end(), names.begin(), names.end());
    if (auto failed = subscriber->connection_->send(words, ctx)) return *failed;
    // One confirmation per name; messages on the channels confirmed first may
    // come in between.
    const auto readTimeout = server != nullptr ? server->readTimeout : Timeouts().read;
    // receive() advances the count, and only for a confirmation. For the names a and b, the pushes
    // "subscribe a", "message a", "subscribe b" take it through 1, 1, 2, and the message stays
    // queued for next().
    for (std::size_t confirmed = 0; confirmed < names.size();) {
      if (auto failed = subscriber->receive(ctx, readTimeout, confirmed)) return *failed;
    }
    if (route != nullptr) {
      // sentinel was set in the same branch as route, so it holds a value whenever route is not
      // null.
      subscriber->events_ = std::make_unique<detail::SentinelEvents>(route, *sentinel, clientOptions.logger);
    }
    return subscriber;
  } catch (const std::exception& e) {
    // Turns what the standard library may throw, such as a failed allocation, into the error
    // result that callers already handle.
    return Error::local(std::string("redis: ") + e.what());
  }
}

Result<std::optional<Message>> Subscriber::next(const CallContext& ctx) {
  // Messages queued while subscribing are handed out before anything more is read. failed_ is
  // kept, so after a failure the loop does not touch the connection again.
  while (received_.empty() && !interrupted_ && !failed_) {
    std::size_t confirmed = 0;  // none come after subscribe()
    failed_ = receive(ctx, std::nullopt, confirmed);
  }
  // Tested before the queue, so an interrupted subscriber gives none even if messages are still
  // waiting.
  if (interrupted_) return std::optional<Message>();
  // A switch shows up in receive() as a broken read; this replaces that error with the one telling
  // the caller to subscribe again.
  if (received_.empty() && masterSwitched()) return Error::local(std::string(kMasterSwitched));
  // failed_ must hold a value here: the loop ended with an empty queue, and interrupted_, which
  // never returns to false, was ruled out above.
  if (received_.empty()) return *failed_;
  Message message = std::move(received_.front());
  received_.pop_front();
  return std::optional<Message>(std::move(message));
}

void Subscriber::interrupt() {
  // Set before the connection is interrupted, so the next() that wakes sees it and gives none
  // instead of the read error.
  interrupted_ = true;
  connection_->interrupt();
}

std::optional<Error> Subscriber::receive(const CallContext& ctx, std::optional<std::chrono::milliseconds> timeout,
                                         std::size_t& confirmed) {
  auto reply = connection_->receive(ctx, timeout);
  if (!reply.ok()) return reply.error();
  if (reply->type == Reply::Type::Error) return Error::local(reply->text);
  const auto& parts = reply->elements;
  // Two pushes have three elements: "message", channel, payload, and "subscribe" or "psubscribe",
  // name, number of subscriptions. The third element's type is checked just for the message, since
  // the number is not used.
  if (reply->type == Reply::Type::Array && parts.size() == 3 && parts[0].type == Reply::Type::String) {
    if (parts[0].text == "message" && parts[1].type == Reply::Type::String && parts[2].type == Reply::Type::String) {
      received_.push_back(Message{parts[1].text, parts[2].text});
      return std::nullopt;
    }
    if (parts[0].text == "subscribe" || parts[0].text == "psubscribe") {
      ++confirmed;
      return std::nullopt;
    }
  }
  // A message on a channel matching a pattern: the pattern, the channel, the payload.
  if (reply->type == Reply::Type::Array && parts.size() == 4 && parts[0].type == Reply::Type::String &&
      parts[0].text == "pmessage" && parts[2].type == Reply::Type::String && parts[3].type == Reply::Type::String) {
    // The pattern in parts[1] is dropped. A channel matching two subscribed patterns is pushed
    // once for each, and so queued twice.
    received_.push_back(Message{parts[2].text, parts[3].text});
    return std::nullopt;
  }
  return Error::local("redis: unexpected answer on a subscription: " + detail::summary(reply.value()));
}

}  // namespace corvane::redis
