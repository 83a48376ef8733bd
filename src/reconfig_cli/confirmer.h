#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reconfig_cli/rollout_outcome.h"

namespace corvane::reconfigcli {

// The state of a device as the server reads it from the Store: the
// configuration its agent last applied (none when it has applied none yet).
struct DeviceState {
  grpc::Status status;
  std::optional<std::string> configId;
};
using DeviceStateCall = std::function<DeviceState(const std::string& deviceId)>;

// What reconfiguring a device again answered: whether it was reconfigured
// (and so announced), and the configuration announced. Not reconfigured, the
// device is on a configuration like the one the server generates for it now.
struct Reannouncement {
  grpc::Status status;
  bool reconfigured = false;
  std::string configId{};
};
using ReannounceCall = std::function<Reannouncement(const std::string& deviceId)>;

// What confirming costs and holds at most. Every figure is a bound on what a
// rollout can make the Store (through the server) and this process hold,
// whatever the number of devices.
struct ConfirmLimits {
  // Status calls and re-announcements in flight at once, all devices
  // together: the confirmer's threads, each making one call at a time.
  // Confirming adds at most this many calls to the --concurrency the
  // rollout's reconfigurations have in flight.
  unsigned callsInFlight = 4;
  // Devices being confirmed at once (about 300 bytes each). When the set is
  // full, a rollout thread with a reconfigured device waits for room before
  // it starts another device.
  std::size_t pending = 20000;
  // A device's first status call comes this long after its announcement;
  // each next one waits twice as long as the one before, up to maxBackOff.
  // A re-announcement starts the back-off again.
  std::chrono::milliseconds firstCheck{1000};
  std::chrono::milliseconds maxBackOff{30000};
};

// Confirms that reconfigured devices apply the configuration announced to
// them, without a rollout thread waiting: each device is checked on a timer
// of its own (GetDeviceState, with a back-off), announced again (by
// reconfiguring it again) when a third of `window` has passed and a check
// found it not on the configuration yet, and again at two thirds (a check at
// each of these points, then the re-announcement at once), and ends:
//   Applied     seen on the configuration:
//               {"configId":…,"announcements":N}
//   NotApplied  still not on it when the window ends:
//               {"configId":…,"announcements":N[,"currentConfigId":…]
//                [,"code":…,"error":…][,"stopped":true]}, the
//               configuration it was last seen on, the last call's failure
//               when the last call failed, and "stopped" when the rollout
//               was stopped before the window ended;
//   Moved       seen on a configuration that is neither the announced one
//               nor the one it was on at its first check (something else
//               reconfigured it meanwhile), or, after a re-announcement that
//               answered that it is on its configuration already, seen on
//               another one than the announced one:
//               {"configId":…,"announcements":N,"currentConfigId":…}.
// A re-announcement that answers another new configuration (the device's
// configuration changed in the Store meanwhile) is confirmed in place of the
// first one. Failed calls are retried on the same back-off while the window
// lasts.
class Confirmer {
 public:
  using Report = std::function<void(const std::string& deviceId, const DeviceOutcome& outcome)>;

  // `report` is called once per device added, from the confirmer's threads
  // (or from add() and stop()), never with the confirmer's lock held.
  Confirmer(DeviceStateCall state, ReannounceCall reannounce, std::chrono::milliseconds window, ConfirmLimits limits,
            Report report);
  // Waits for the calls in flight; devices left are reported as stopped.
  ~Confirmer();
  Confirmer(const Confirmer&) = delete;
  Confirmer& operator=(const Confirmer&) = delete;

  // Confirms a device announced `configId` just now. Blocks while the set of
  // devices being confirmed is full; after a stop reports the device at once
  // as not applied, stopped.
  void add(const std::string& deviceId, const std::string& configId);

  // No more waiting: the devices not in a call are reported as not applied,
  // stopped, at once; those in a call when it returns (with what it told).
  void stop();

  // The calls made so far.
  std::size_t statusCalls() const;
  std::size_t reannouncements() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Device {
    std::string configId;
    int announcements = 1;
    Clock::time_point start;
    std::chrono::milliseconds backOff{};
    // The configuration it was on at its first check, once checked (nullopt inside: none).
    std::optional<std::optional<std::string>> before;
    std::optional<std::string> lastSeen;  // the configuration of the last check, when it had one
    // {"code","error"} of the last call when it failed, else null.
    nlohmann::ordered_json lastFailure{};
    int reannouncePointsHandled = 0;  // of the two, at a third and two thirds of the window
    // A status call was made since the last announcement: a device is
    // announced again only once a check found it not on its configuration
    // (or could not tell).
    bool checkedSinceAnnouncement = false;
    // A re-announcement answered that the device is on the configuration
    // the server generates now: the next check (at once) tells which.
    bool onCurrent = false;
    bool inCall = false;
  };
  struct Due {
    Clock::time_point at;
    std::string deviceId;
    bool operator>(const Due& other) const { return at > other.at; }
  };

  void work();
  // The re-announcement points (a third, two thirds of the window) passed by `now`.
  int reannouncePointsPassed(const Device& device, Clock::time_point now) const;
  // What a call tells: the device's end, or nothing when it goes on.
  std::optional<DeviceOutcome> checked(Device& device, const DeviceState& state, Clock::time_point now) const;
  std::optional<DeviceOutcome> reannounced(Device& device, const Reannouncement& answer, Clock::time_point now) const;
  // Whether the device's next call announces it again.
  bool reannounceDue(const Device& device, Clock::time_point now) const;
  // When the device's next call is due, after a status call or not.
  Clock::time_point next(Device& device, Clock::time_point now, bool afterCheck) const;
  DeviceOutcome ended(OutcomeKind kind, const Device& device, bool stopped = false) const;

  DeviceStateCall state_;
  ReannounceCall reannounce_;
  std::chrono::milliseconds window_;
  ConfirmLimits limits_;
  Report report_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a device added or ended, a stop
  bool stopped_ = false;
  bool closing_ = false;
  std::map<std::string, Device> devices_;  // being confirmed, in a call or not
  std::priority_queue<Due, std::vector<Due>, std::greater<>> timers_;
  std::size_t statusCalls_ = 0;
  std::size_t reannouncements_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::reconfigcli
