/*
 * Follows the sentinels of one master, each on its own thread, and passes their switch events to
 * the MasterRoute. The constructor starts with one sentinel; once subscribed to it, discover()
 * asks it for the others and follow() starts a thread for each new one. A thread's run() loops
 * through subscribe(), read() and, after a failure, pause(). mutex_ guards the follower list,
 * stopping_ and the pointers through which the destructor interrupts blocked reads.
 */
#include "redis/sentinel_events.h"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include "redis/dialers.h"

namespace corvane::redis::detail {
namespace {

constexpr std::string_view kSwitchMaster = "+switch-master";

CallContext attemptContext() {
  // One deadline covers all steps of an attempt, which also bounds how long the destructor waits
  // for a thread that is still connecting.
  return CallContext::withDeadline(CallContext::Clock::now() + SentinelEvents::kSubscribeTimeout);
}

// The value of `field` in a flat list of fields and values (a RESP2 map).
std::string fieldOf(const Reply& map, std::string_view field) {
  // A last field without a value is skipped. A missing field gives "", as does a reply that is no
  // array.
  for (std::size_t i = 0; i + 1 < map.elements.size(); i += 2) {
    if (map.elements[i].text == field) return map.elements[i + 1].text;
  }
  return "";
}

// The new master of a +switch-master event for `name`:
// "<name> <old ip> <old port> <new ip> <new port>".
std::optional<Endpoint> switchedTo(const std::string& payload, const std::string& name) {
  std::istringstream words(payload);
  std::string master, oldHost, oldPort, newHost, newPort, more;
  // Exactly five words are accepted, so reading a sixth must fail. "main a 6379 b 6380" gives host
  // b and port 6380 for the name "main", and nothing for another name.
  if (!(words >> master >> oldHost >> oldPort >> newHost >> newPort) || (words >> more) || master != name) {
    return std::nullopt;
  }
  Endpoint to;
  to.host = newHost;
  to.port = newPort;
  return to;
}

}  // namespace

SentinelEvents::SentinelEvents(std::shared_ptr<MasterRoute> route, Endpoint first, const logging::Logger* logger,
                               SentinelBackoff backoff)
    : route_(std::move(route)), backoff_(backoff) {
  if (logger != nullptr) log_ = logger->component("redis");
  // follow() expects mutex_ to be held, and the new thread may need it before the constructor
  // returns.
  std::lock_guard lock(mutex_);
  follow(first, true);
}

SentinelEvents::~SentinelEvents() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& follower : followers_) {
      // Wakes a thread blocked in read(), which waits without a time limit; notify_all() below
      // wakes those in pause(). The joins come after the lock is released, because the threads
      // need it to finish.
      if (follower.subscribed != nullptr) follower.subscribed->interrupt();
    }
  }
  stopped_.notify_all();
  // No follower is added once stopping_ is set.
  for (auto& follower : followers_) follower.thread.join();
}

std::set<std::string> SentinelEvents::sentinels() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> addresses;
  for (const auto& follower : followers_) addresses.insert(follower.sentinel.address());
  return addresses;
}

void SentinelEvents::follow(const Endpoint& sentinel, bool first) {
  // Requires mutex_. A sentinel followed already is skipped below, so repeated discoveries add no
  // second thread for it.
  if (stopping_ || followers_.size() >= kMaxSentinels) return;
  for (const auto& follower : followers_) {
    if (follower.sentinel == sentinel) return;
  }
  Follower& follower = followers_.emplace_back();
  follower.sentinel = sentinel;
  follower.first = first;
  // The thread keeps a reference to its element, so elements of followers_ must stay in place as
  // the list grows. The fields it reads are set before it starts.
  follower.thread = std::thread([this, &follower] { run(follower); });
}

Result<std::unique_ptr<Connection>> SentinelEvents::subscribe(const Endpoint& sentinel) {
  const CallContext context = attemptContext();
  auto dialled = Connection::dial(sentinel, Timeouts{}, nullptr, context);
  if (!dialled.ok()) return dialled;
  Connection& connection = *dialled.value();
  // Set before anything is received, so that it bounds the confirmation as well as the later
  // events.
  connection.limitReplyBytes(kMaxSentinelReplyBytes);
  if (auto failed = connection.send({"SUBSCRIBE", std::string(kSwitchMaster)}, context)) return *failed;
  auto confirmed = connection.receive(context, Timeouts{}.read);
  if (!confirmed.ok()) return confirmed.error();
  if (confirmed->type == Reply::Type::Error) return Error::local(confirmed->text);
  // The confirmation has three parts: "subscribe", the channel and the number of subscriptions.
  if (confirmed->type != Reply::Type::Array || confirmed->elements.size() != 3 ||
      confirmed->elements[0].text != "subscribe") {
    return Error::local("redis: unexpected answer to SUBSCRIBE: " + summary(confirmed.value()));
  }
  return dialled;
}

void SentinelEvents::discover(const Endpoint& sentinel) {
  const CallContext context = attemptContext();
  auto connection = Connection::dial(sentinel, Timeouts{}, nullptr, context);
  if (!connection.ok()) return;  // the subscription that just succeeded will notice a lasting failure
  connection.value()->limitReplyBytes(kMaxSentinelReplyBytes);
  auto others = connection.value()->roundTrip({"SENTINEL", "SENTINELS", route_->masterName()}, context);
  if (!others.ok() || others->type != Reply::Type::Array) {
    if (log_) {
      log_->withField("sentinel", sentinel.address())
          .withError(others.ok() ? summary(others.value()) : others.error().message())
          .debug("Failed asking a Redis sentinel for the others");
    }
    return;
  }
  // Taken only after the network calls, so a slow sentinel does not hold up the other threads.
  std::lock_guard lock(mutex_);
  for (const auto& other : others->elements) {
    Endpoint endpoint;
    endpoint.host = fieldOf(other, "ip");
    endpoint.port = fieldOf(other, "port");
    if (!endpoint.host.empty() && !endpoint.port.empty()) follow(endpoint, false);
  }
}

void SentinelEvents::run(Follower& follower) {
  const std::string address = follower.sentinel.address();
  auto wait = backoff_.first;
  bool away = false;  // an outage is under way and was reported
  for (;;) {
    auto subscribed = subscribe(follower.sentinel);
    if (subscribed.ok()) {
      {
        std::lock_guard lock(mutex_);
        // The destructor may have run through the followers before this connection was registered
        // and so not interrupted it; the check under the same lock catches that.
        if (stopping_) return;
        follower.subscribed = subscribed->get();
      }
      if (log_) log_->withField("sentinel", address).withField("master", route_->masterName()).debug("Following Redis sentinel");
      wait = backoff_.first;
      away = false;
      // Asked again after each reconnection, which finds sentinels added since. Only the first
      // sentinel is asked. Events that arrive meanwhile wait on the subscription until read()
      // takes them.
      if (follower.first) discover(follower.sentinel);
      const std::optional<Error> lost = read(**subscribed, address);
      {
        std::lock_guard lock(mutex_);
        // Cleared under the lock before the connection is destroyed at the end of this pass, so
        // the destructor cannot interrupt a dead one.
        follower.subscribed = nullptr;
        if (stopping_) return;
      }
      if (!lost) return;
      if (log_) {
        log_->withField("sentinel", address)
            .withError(*lost)
            .withField("retry_in", std::to_string(wait.count()) + "ms")
            .warn("Lost Redis sentinel");
      }
      away = true;
    } else if (log_) {
      const auto entry = log_->withField("sentinel", address)
                             .withError(subscribed.error())
                             .withField("retry_in", std::to_string(wait.count()) + "ms");
      // An outage warns once; further failed attempts are logged at debug until a subscription
      // succeeds.
      if (away) {
        entry.debug("Lost Redis sentinel");
      } else {
        entry.warn("Lost Redis sentinel");
      }
      away = true;
    }
    if (!pause(wait)) return;
    // Doubles up to backoff_.last: from 100 ms with a last wait of 500 ms, the waits are 100, 200,
    // 400, 500, 500. A successful subscription starts over at the first.
    wait = std::min(wait * 2, backoff_.last);
  }
}

std::optional<Error> SentinelEvents::read(Connection& connection, const std::string& sentinel) {
  const CallContext background = CallContext::background();
  for (;;) {
    // No deadline and no read time-out, as a subscription stays silent while the master does not
    // change.
    auto reply = connection.receive(background, std::nullopt);
    if (!reply.ok()) {
      std::lock_guard lock(mutex_);
      // The destructor sets stopping_ before it interrupts, so a failure it caused is told apart
      // here from a lost connection; an empty result tells run() to end.
      if (stopping_) return std::nullopt;
      return reply.error();
    }
    const auto& parts = reply->elements;
    if (reply->type != Reply::Type::Array || parts.size() != 3 || parts[0].text != "message") {
      return Error::local("redis: unexpected answer on a subscription: " + summary(reply.value()));
    }
    if (parts[1].text != kSwitchMaster) continue;
    // Events for other masters of the same sentinel yield nothing and are passed over.
    if (auto to = switchedTo(parts[2].text, route_->masterName())) route_->switched(*to, sentinel);
  }
}

bool SentinelEvents::pause(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  // True after the full wait, false when stopping. The predicate also covers a stop that came
  // before the wait began, and wake-ups without cause.
  return !stopped_.wait_for(lock, time, [this] { return stopping_; });
}

}  // namespace corvane::redis::detail
