/*
 * Follows announced devices until they end, with worker threads that share one map of devices and
 * one heap of timers under a single mutex. add() puts a device in the map and its first call on
 * the heap; work() takes the earliest timer, lets go of the lock for the call, and has checked()
 * or reannounced() judge the answer. A device that goes on gets a new timer from next(); one that
 * ends leaves the map and is reported with what ended() builds. stop() leaves a device that is in
 * a call to the worker making it.
 */
#include "reconfig_cli/confirmer.h"

#include <algorithm>

#include "errors/error.h"

namespace corvane::reconfigcli {

Confirmer::Confirmer(DeviceStateCall state, ReannounceCall reannounce, std::chrono::milliseconds window,
                     ConfirmLimits limits, Report report)
    : state_(std::move(state)),
      reannounce_(std::move(reannounce)),
      window_(window),
      limits_(limits),
      report_(std::move(report)) {
  // With no thread nothing would be checked, and with no room in the set add() would wait until a
  // stop, so zero is raised to one in both.
  limits_.callsInFlight = std::max(limits_.callsInFlight, 1u);
  limits_.pending = std::max<std::size_t>(limits_.pending, 1);
  for (unsigned t = 0; t < limits_.callsInFlight; ++t) threads_.emplace_back([this] { work(); });
}

Confirmer::~Confirmer() {
  stop();
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a worker about to wait cannot miss the wake-up. A worker still in
    // a call comes back and reports its device before it leaves the loop.
    closing_ = true;
    changed_.notify_all();
  }
  for (auto& thread : threads_) thread.join();
}

void Confirmer::add(const std::string& deviceId, const std::string& configId) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopped_ || devices_.size() < limits_.pending; });
  Device device;
  device.configId = configId;
  device.start = Clock::now();
  device.backOff = limits_.firstCheck;
  if (stopped_) {
    lock.unlock();
    report_(deviceId, ended(OutcomeKind::NotApplied, device, true));
    return;
  }
  // A window shorter than the first wait still gets a check: with firstCheck at 1000 ms and a
  // window of 600 ms, it is due at 600 ms.
  timers_.push({device.start + std::min(limits_.firstCheck, window_), deviceId});
  devices_.insert_or_assign(deviceId, std::move(device));
  changed_.notify_all();
}

void Confirmer::stop() {
  std::vector<std::pair<std::string, DeviceOutcome>> ends;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto it = devices_.begin(); it != devices_.end();) {
      // The worker in the call holds a reference to this entry, which erasing would leave
      // dangling; work() ends the device once the call returns.
      if (it->second.inCall) {
        ++it;
        continue;
      }
      ends.emplace_back(it->first, ended(OutcomeKind::NotApplied, it->second, true));
      it = devices_.erase(it);
    }
    timers_ = {};
    changed_.notify_all();
  }
  for (const auto& [id, outcome] : ends) report_(id, outcome);
}

std::size_t Confirmer::statusCalls() const {
  std::lock_guard lock(mutex_);
  return statusCalls_;
}

std::size_t Confirmer::reannouncements() const {
  std::lock_guard lock(mutex_);
  return reannouncements_;
}

void Confirmer::work() {
  std::unique_lock lock(mutex_);
  while (!closing_) {
    if (timers_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const Due due = timers_.top();
    if (Clock::now() < due.at) {
      // The loop starts over after the wait, since a device added meanwhile may be due earlier.
      changed_.wait_until(lock, due.at);
      continue;
    }
    timers_.pop();
    const auto found = devices_.find(due.deviceId);
    if (found == devices_.end()) continue;
    // The node stays put while the lock is let go: only the thread that set
    // inCall takes a device that is in a call out of the map.
    Device& device = found->second;
    device.inCall = true;
    const bool announce = reannounceDue(device, Clock::now());
    ++(announce ? reannouncements_ : statusCalls_);
    lock.unlock();
    Reannouncement answer;
    DeviceState state;
    if (announce) {
      answer = reannounce_(due.deviceId);
    } else {
      state = state_(due.deviceId);
    }
    lock.lock();
    device.inCall = false;
    const auto now = Clock::now();
    // What the call told counts even after a stop.
    std::optional<DeviceOutcome> end = announce ? reannounced(device, answer, now) : checked(device, state, now);
    if (!end && stopped_) end = ended(OutcomeKind::NotApplied, device, true);
    if (!end) {
      timers_.push({next(device, now, !announce), due.deviceId});
      changed_.notify_all();
      continue;
    }
    devices_.erase(found);
    changed_.notify_all();  // room for another device
    lock.unlock();
    report_(due.deviceId, *end);
    lock.lock();
  }
}

// Multiplying the elapsed time avoids dividing the window, which could round. With a window of 90
// s the result is 0 before 30 s, 1 from 30 s and 2 from 60 s.
int Confirmer::reannouncePointsPassed(const Device& device, Clock::time_point now) const {
  const auto elapsed = now - device.start;
  return (3 * elapsed >= window_ ? 1 : 0) + (3 * elapsed >= 2 * window_ ? 1 : 0);
}

bool Confirmer::reannounceDue(const Device& device, Clock::time_point now) const {
  return device.checkedSinceAnnouncement && device.reannouncePointsHandled < reannouncePointsPassed(device, now) &&
         now < device.start + window_;
}

std::optional<DeviceOutcome> Confirmer::checked(Device& device, const DeviceState& state,
                                                Clock::time_point now) const {
  device.checkedSinceAnnouncement = true;
  if (state.status.ok()) {
    device.lastFailure = nullptr;
    if (state.configId == device.configId) return ended(OutcomeKind::Applied, device);
    device.lastSeen = state.configId;
    if (device.onCurrent) return ended(OutcomeKind::Moved, device);
    // With A seen at the first successful check and B announced, seeing A again goes on, B is
    // Applied and C is Moved.
    if (!device.before) {
      device.before = state.configId;
    } else if (state.configId && state.configId != *device.before) {
      return ended(OutcomeKind::Moved, device);
    }
  } else {
    device.lastFailure = failedOutcome(state.status).fields;
  }
  if (now >= device.start + window_) return ended(OutcomeKind::NotApplied, device);
  return std::nullopt;
}

std::optional<DeviceOutcome> Confirmer::reannounced(Device& device, const Reannouncement& answer,
                                                    Clock::time_point now) const {
  if (answer.status.ok()) {
    device.lastFailure = nullptr;
    if (!answer.reconfigured) {
      // Not announced: the device is on the configuration it should be on now; a check tells which one.
      device.onCurrent = true;
      device.checkedSinceAnnouncement = false;
      if (now >= device.start + window_) return ended(OutcomeKind::NotApplied, device);
      return std::nullopt;
    }
    ++device.announcements;
    // Another new configuration: the device's one changed in the Store meanwhile; it is the one to confirm now.
    device.configId = answer.configId;
    // Counted at the answer, not at the start of the call: with a window of 90 s, a call begun at
    // 30 s and answered at 61 s handles both points, and no further announcement follows.
    device.reannouncePointsHandled = reannouncePointsPassed(device, now);
    device.checkedSinceAnnouncement = false;
    device.backOff = limits_.firstCheck;
  } else {
    // The handled points stay as they were, so reannounceDue() still holds and a retry before the
    // window's end announces again rather than checks.
    device.lastFailure = failedOutcome(answer.status).fields;
  }
  if (now >= device.start + window_) return ended(OutcomeKind::NotApplied, device);
  return std::nullopt;
}

Confirmer::Clock::time_point Confirmer::next(Device& device, Clock::time_point now, bool afterCheck) const {
  // Found not on its configuration at a re-announcement point: announced at
  // once (a re-announcement that failed waits for the back-off).
  if ((afterCheck && reannounceDue(device, now)) || device.onCurrent) return now;
  // With the default limits, a window of 90 s and instant calls, checks fall at 1, 2, 4, 8 and 16
  // s; the next would be at 32 s but is pulled forward to the point at 30 s.
  Clock::time_point at = std::min(now + device.backOff, device.start + window_);
  // The next re-announcement point, when it is still ahead (one passed while
  // its call failed is retried on the back-off).
  for (int point = device.reannouncePointsHandled + 1; point <= 2; ++point) {
    const auto pointAt = device.start + point * window_ / 3;
    if (pointAt > now) {
      at = std::min(at, pointAt);
      break;
    }
  }
  device.backOff = std::min(device.backOff * 2, limits_.maxBackOff);
  return at;
}

DeviceOutcome Confirmer::ended(OutcomeKind kind, const Device& device, bool stopped) const {
  DeviceOutcome outcome;
  outcome.kind = kind;
  outcome.fields["configId"] = device.configId;
  outcome.fields["announcements"] = device.announcements;
  if (kind != OutcomeKind::Applied && device.lastSeen) outcome.fields["currentConfigId"] = *device.lastSeen;
  // lastFailure is null again after a call that succeeded, so a failure since overcome does not
  // show in the outcome.
  if (kind == OutcomeKind::NotApplied && device.lastFailure.is_object()) {
    for (const auto& [key, value] : device.lastFailure.items()) outcome.fields[key] = value;
    outcome.failure = device.lastFailure.value("code", "") + ": " + device.lastFailure.value("error", "");
  }
  if (stopped) outcome.fields["stopped"] = true;
  return outcome;
}

}  // namespace corvane::reconfigcli
