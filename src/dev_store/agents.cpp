/*
 * Follows Redis announcements on one background thread and turns them into configuration changes
 * in the record store. run loops over subscribing, following and pausing; follow hands each
 * message to apply, which moves a device to its configuration or passes control text on to
 * control. The mutex serves the handshake with the destructor alone: the stop flag and the
 * borrowed pointer to the live subscriber.
 */
#include "dev_store/agents.h"

#include <algorithm>
#include <string>
#include <utility>

#include "agent_tunnel/config_changed.h"

namespace corvane::devstore {

Agents::Agents(RecordStore& records, const logging::Logger& logger, redis::RedisOptions redis,
               redis::ClientOptions clientOptions, AgentBackoff backoff, const std::vector<std::string>& silentAgents)
    : records_(records),
      log_(logger.component("dev-store")),
      redis_(std::move(redis)),
      clientOptions_(std::move(clientOptions)),
      backoff_(backoff),
      silent_(silentAgents.begin(), silentAgents.end()),
      thread_([this] { run(); }) {}

// Sets the flag and interrupts under one lock, so the thread either sees stopping_ before it
// publishes its subscriber or has published one that can be interrupted. The lock is released
// before the join because the thread may still need it to clear subscriber_.
Agents::~Agents() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (subscriber_ != nullptr) subscriber_->interrupt();
  }
  stopped_.notify_all();
  thread_.join();
}

void Agents::run() {
  const std::string pattern(agent_tunnel::kTunnelOutboxPattern);
  auto wait = backoff_.first;
  bool away = false;  // an outage is under way and was reported
  for (;;) {
    const auto context = CallContext::withDeadline(CallContext::Clock::now() + kSubscribeTimeout);
    auto subscribed = redis::Subscriber::subscribeToPatterns(
        context, redis_, {pattern, std::string(kAgentControlChannel)}, clientOptions_);
    if (subscribed.ok()) {
      {
        std::lock_guard lock(mutex_);
        // A stop during the attempt found no subscriber to interrupt, so it must be noticed here,
        // before a read that nothing would end.
        if (stopping_) return;
        subscriber_ = subscribed->get();
      }
      log_.withField("pattern", pattern).info("Agents subscribed");
      wait = backoff_.first;
      const std::optional<Error> lost = follow(**subscribed);
      {
        std::lock_guard lock(mutex_);
        // Cleared before `subscribed` is destroyed at the end of the pass, so the destructor
        // cannot interrupt a subscriber that is gone.
        subscriber_ = nullptr;
      }
      if (!lost) return;
      if ((*subscribed)->masterSwitched()) {
        // The sentinels promoted another master: subscribe there at once, as
        // agents that follow the sentinels do.
        log_.info("Agents moving to the new Redis master");
        continue;
      }
      log_.withError(*lost).withField("retry_in", std::to_string(wait.count()) + "ms").warn("Agents lost Redis");
      // The loss has just been warned about, so the failed attempts that follow it are logged at
      // debug level.
      away = true;
    } else {
      const auto entry = log_.withError(subscribed.error()).withField("retry_in", std::to_string(wait.count()) + "ms");
      if (away) {
        entry.debug("Agents cannot reach Redis");
      } else {
        entry.warn("Agents cannot reach Redis");
        away = true;
      }
    }
    if (!pause(wait)) return;
    // With the default back-off the waits run 100, 200, 400, 800, 1600, 3200 and then 5000 ms; a
    // subscription in place sets the wait back to the first.
    wait = std::min(wait * 2, backoff_.last);
  }
}

std::optional<Error> Agents::follow(redis::Subscriber& subscriber) {
  const CallContext background = CallContext::background();
  for (;;) {
    auto next = subscriber.next(background);
    if (!next.ok()) return next.error();
    if (!next.value()) return std::nullopt;  // stopped
    apply(*next.value());
  }
}

void Agents::apply(const redis::Message& message) {
  // Both patterns share one subscription, so control messages arrive here too and must be sorted
  // out before the channel is read as a device's.
  if (message.channel == kAgentControlChannel) return control(message.payload);
  const auto device = agent_tunnel::deviceOfTunnelOutboxChannel(message.channel);
  if (!device) {
    log_.withField("channel", message.channel)
        .withError(std::string_view("no device id in the channel's name"))
        .warn("Ignored announcement");
    return;
  }
  const auto configId = agent_tunnel::readConfigChangedJson(message.payload);
  if (!configId.ok()) {
    log_.withField("device", *device).withError(configId.error()).warn("Ignored announcement");
    return;
  }
  const auto log = log_.withField("device", *device).withField("config", *configId);
  // Checked after the payload is read and before the store is touched: a malformed message to a
  // silent device is still warned about, a valid one changes nothing.
  if (silent_.contains(*device)) {
    log.info("Silent agent ignored announcement");
    return;
  }
  const auto applied = records_.makeCurrentConfig(*device, *configId);
  if (!applied.ok()) {
    log.withError(applied.error()).error("Agent failed applying config");
    return;
  }
  switch (*applied) {
    case RecordStore::Applied::Changed: log.info("Agent applied config"); return;
    case RecordStore::Applied::AlreadyCurrent: log.debug("Agent already on announced config"); return;
    case RecordStore::Applied::UnknownDevice:
      log.withError(std::string_view("unknown device")).warn("Ignored announcement");
      return;
    case RecordStore::Applied::DeviceWithoutAgent:
      log.withError(std::string_view("the device has no agent")).warn("Ignored announcement");
      return;
    case RecordStore::Applied::UnknownConfig:
      log.withError(std::string_view("unknown config")).warn("Ignored announcement");
      return;
  }
}

void Agents::control(std::string_view text) {
  const auto ignored = [&](std::string_view reason) {
    log_.withField("control", text).withError(reason).warn("Ignored agent control");
  };
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return ignored("expected \"silence <device id>\" or \"resume <device id>\"");
  // Splits at the first space only, so the rest, further spaces included, is the device id:
  // "silence a b" names the device "a b".
  const std::string_view verb = text.substr(0, space);
  const std::string_view device = text.substr(space + 1);
  if (device.empty()) return ignored("no device id");
  if (verb == "silence") {
    // A device that is silent already passes even at the limit, since it adds no entry.
    if (!silent_.contains(device) && silent_.size() >= kMaxSilentAgents) {
      return ignored("already " + std::to_string(kMaxSilentAgents) + " silent agents");
    }
    silent_.emplace(device);
    log_.withField("device", device).info("Agent silenced");
  } else if (verb == "resume") {
    // Resuming a device that is not silent is no error and is logged the same way.
    if (const auto it = silent_.find(device); it != silent_.end()) silent_.erase(it);
    log_.withField("device", device).info("Agent resumed");
  } else {
    ignored("expected \"silence <device id>\" or \"resume <device id>\"");
  }
}

bool Agents::pause(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before the wait begins, so a stop signalled earlier is not missed, and
  // a spurious wake-up does not cut the wait short.
  return !stopped_.wait_for(lock, time, [this] { return stopping_; });
}

}  // namespace corvane::devstore
