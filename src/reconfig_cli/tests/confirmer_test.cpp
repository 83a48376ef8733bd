// The confirmer against scripted devices, on a window of a few hundred
// milliseconds.
#include "reconfig_cli/confirmer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace corvane::reconfigcli {
namespace {

using namespace std::chrono_literals;

// Devices as the server would see them: each on "config-old" (or on none),
// announced "config-<id>" by the rollout, applying it as its script says.
class ScriptedFleet {
 public:
  // What one device does, fixed for the whole test. The defaults describe a device that stays on
  // "config-old" whatever is announced, so a row names only what differs.
  struct Script {
    int appliesAtAnnouncement = 0;  // 0: never
    bool onNone = false;            // on no configuration before
    bool failsState = false;        // every status call fails
    bool failsReannouncement = false;
    std::optional<std::string> movesTo{};  // after its first status call, on this one
    std::optional<std::string> newConfig{};  // what a re-announcement announces (the Store changed)
    bool appliesLate = false;  // applies the first announcement after a third of the window
  };

  explicit ScriptedFleet(std::map<std::string, Script> scripts) : scripts_(std::move(scripts)) {
    for (const auto& [id, script] : scripts_) {
      // The ternary needs both sides to be of one type, hence the optional spelled out. A device
      // is entered for each script here and nowhere else: the calls below use at(), which throws
      // for an id without a script.
      devices_[id].current = script.onNone ? std::nullopt : std::optional<std::string>("config-old");
    }
  }

  DeviceStateCall state() {
    // The function returned keeps a pointer to this fleet, so the fleet has to outlive the
    // confirmer given it; the tests declare it first for that reason.
    return [this](const std::string& id) {
      // Counts the call and lets go of the lock before the sleep.
      enter(id, true);
      // Sleeping without the lock is what lets calls overlap. Under the lock they would run one
      // after another; without the sleep they would be too short to fill the limit that
      // mostInFlight() is checked against.
      std::this_thread::sleep_for(2ms);
      std::lock_guard lock(mutex_);
      // Done before the early return below, so that a failing call leaves the count too.
      --inFlight_;
      auto& device = devices_.at(id);
      const auto& script = scripts_.at(id);
      if (script.failsState) return DeviceState{grpc::Status(grpc::StatusCode::UNAVAILABLE, "the Store is down"), {}};
      // The answer is copied before the script changes the device, so a change shows only in the
      // next call. With movesTo "config-other" the first check reads "config-old" and the second
      // "config-other".
      DeviceState state{grpc::Status::OK, device.current};
      if (script.movesTo) device.current = script.movesTo;
      // Checked at the third, not on its configuration yet; on it by the time it is announced again.
      if (script.appliesLate && ++device.lateChecks == 4) device.current = "config-" + id;
      return state;
    };
  }

  ReannounceCall reannounce() {
    return [this](const std::string& id) {
      // A re-announcement counts as a call in flight, under the same limit as the status calls,
      // but not as a status call.
      enter(id, false);
      std::lock_guard lock(mutex_);
      --inFlight_;
      auto& device = devices_.at(id);
      const auto& script = scripts_.at(id);
      // Returned before the count goes up: a device whose re-announcements all fail stays at 1
      // announcement, the rollout's.
      if (script.failsReannouncement) {
        return Reannouncement{grpc::Status(grpc::StatusCode::UNAVAILABLE, "no server"), false, ""};
      }
      // A script with newConfig stands for a Store changed since the rollout: the server then
      // announces that configuration, and the outcome must name it ("config-newer") and not the
      // one first given to add().
      const std::string wanted = script.newConfig.value_or("config-" + id);
      // As the server: not reconfigured, nothing more is said.
      if (device.current == wanted) return Reannouncement{grpc::Status::OK, false, ""};
      ++device.announcements;
      // Compared after counting, so a script of 2 is met by the first re-announcement. The count
      // is at least 1 here, so 0 never matches.
      if (device.announcements == script.appliesAtAnnouncement) device.current = wanted;
      return Reannouncement{grpc::Status::OK, true, wanted};
    };
  }

  // The first announcement, made by the rollout before the confirmer.
  void announce(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto& device = devices_.at(id);
    // To be called before add(): it sets the 1 from which the later announcements are counted, and
    // puts a device with a script of 1 on its configuration before the first check.
    device.announcements = 1;
    if (scripts_.at(id).appliesAtAnnouncement == 1) device.current = "config-" + id;
  }

  int statusCalls(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return devices_.at(id).statusCalls;
  }
  int reannouncements(const std::string& id) const {
    std::lock_guard lock(mutex_);
    // Leaves out the rollout's own announcement, so it holds only for a device that went through
    // announce().
    return devices_.at(id).announcements - 1;
  }
  int mostInFlight() const {
    std::lock_guard lock(mutex_);
    return mostInFlight_;
  }

 private:
  struct Device {
    std::optional<std::string> current;
    int announcements = 0;
    int statusCalls = 0;
    int lateChecks = 0;
  };
  // Takes the lock itself: a caller already holding mutex_ would deadlock, as std::mutex is not
  // recursive.
  void enter(const std::string& id, bool status) {
    std::lock_guard lock(mutex_);
    if (status) ++devices_.at(id).statusCalls;
    // The increment comes first, so the peak includes the call just entering.
    mostInFlight_ = std::max(mostInFlight_, ++inFlight_);
  }

  std::map<std::string, Script> scripts_;
  mutable std::mutex mutex_;
  std::map<std::string, Device> devices_;
  int inFlight_ = 0;
  int mostInFlight_ = 0;
};

// Every report, by device, and a wait for their number.
class Reports {
 public:
  Confirmer::Report sink() {
    return [this](const std::string& id, const DeviceOutcome& outcome) {
      std::lock_guard lock(mutex_);
      // emplace keeps the first outcome and says false for a second, so a device reported twice
      // fails the test instead of overwriting its result.
      EXPECT_TRUE(byDevice_.emplace(id, outcome).second) << "reported twice: " << id;
      changed_.notify_all();
    };
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so reports that came earlier are not missed; false
    // means the timeout passed with too few.
    return changed_.wait_for(lock, timeout, [&] { return byDevice_.size() >= count; });
  }
  std::map<std::string, DeviceOutcome> all() {
    std::lock_guard lock(mutex_);
    return byDevice_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, DeviceOutcome> byDevice_;
};

// 20 ms to the first check, doubling to 80 ms; a 600 ms window: re-announced at 200 and 400 ms.
ConfirmLimits quickLimits() {
  // The other limits keep their defaults; the tests change callsInFlight or pending on their own
  // copy.
  ConfirmLimits limits;
  limits.firstCheck = 20ms;
  limits.maxBackOff = 80ms;
  return limits;
}
// A third is 200 ms. The fourth check that appliesLate waits for rests on this and on quickLimits:
// checks at about 20, 60 and 140 ms, then the one at 200 ms. Changing either value can move it.
constexpr auto kWindow = 600ms;

TEST(Confirmer, EndsEachDeviceAsItsStateAndItsReannouncementsTell) {
  using Script = ScriptedFleet::Script;
  struct Case {
    std::string name;
    Script script;
    OutcomeKind kind;
    // Compared as text, so the order of the keys counts, and so does a key that is left out:
    // currentConfigId is missing for a device on no configuration and for one whose state was
    // never read.
    std::string fields;  // the outcome's fields as JSON
    // As the fleet counted them: one less than the "announcements" of the fields, which include
    // the rollout's.
    int reannouncements;
  };
  const Case cases[] = {
      {"applied on the first check", {.appliesAtAnnouncement = 1}, OutcomeKind::Applied,
       R"({"configId":"config-d","announcements":1})", 0},
      {"applied after a re-announcement", {.appliesAtAnnouncement = 2}, OutcomeKind::Applied,
       R"({"configId":"config-d","announcements":2})", 1},
      {"applied after the second re-announcement", {.appliesAtAnnouncement = 3}, OutcomeKind::Applied,
       R"({"configId":"config-d","announcements":3})", 2},
      {"never applied", {}, OutcomeKind::NotApplied,
       R"({"configId":"config-d","announcements":3,"currentConfigId":"config-old"})", 2},
      {"never applied, on no configuration", {.onNone = true}, OutcomeKind::NotApplied,
       R"({"configId":"config-d","announcements":3})", 2},
      {"its state never read", {.failsState = true}, OutcomeKind::NotApplied,
       R"({"configId":"config-d","announcements":3,"code":"UNAVAILABLE","error":"the Store is down"})", 2},
      {"never re-announced", {.failsReannouncement = true}, OutcomeKind::NotApplied,
       R"({"configId":"config-d","announcements":1,"currentConfigId":"config-old"})", 0},
      {"moved by something else", {.movesTo = "config-other"}, OutcomeKind::Moved,
       R"({"configId":"config-d","announcements":1,"currentConfigId":"config-other"})", 0},
      {"applied just before its re-announcement", {.appliesLate = true}, OutcomeKind::Applied,
       R"({"configId":"config-d","announcements":1})", 0},
      {"moved to the configuration it should be on now", {.newConfig = "config-old"}, OutcomeKind::Moved,
       R"({"configId":"config-d","announcements":1,"currentConfigId":"config-old"})", 0},
      {"its configuration changed in the Store, then applied",
       {.appliesAtAnnouncement = 2, .newConfig = "config-newer"}, OutcomeKind::Applied,
       R"({"configId":"config-newer","announcements":2})", 1},
  };
  for (const auto& c : cases) {
    ScriptedFleet fleet({{"d", c.script}});
    Reports reports;
    {
      // In a scope of its own so that it is gone before the results are read: no call or report
      // can then change them.
      Confirmer confirmer(fleet.state(), fleet.reannounce(), kWindow, quickLimits(), reports.sink());
      fleet.announce("d");
      confirmer.add("d", "config-d");
      // An assertion, because at("d") below would throw without a report. The 5 s are only slack
      // over a 600 ms window.
      ASSERT_TRUE(reports.waitFor(1, 5s)) << c.name;
    }
    const auto outcome = reports.all().at("d");
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.fields.dump(), c.fields) << c.name;
    EXPECT_EQ(fleet.reannouncements("d"), c.reannouncements) << c.name;
  }
}

TEST(Confirmer, ReadsEachStateOnABackOffAndNeverPastItsCallsInFlight) {
  // Never applied: every check of the window is made. With a back-off of 20,
  // 40, 80, 80… ms restarted by each re-announcement, a third of the window
  // (200 ms) holds at most 5 checks, so 15 in all plus the last.
  std::map<std::string, ScriptedFleet::Script> scripts;
  // Sixty devices added together fall due at about the same time, far more than the three calls
  // allowed at once.
  for (int i = 0; i < 60; ++i) scripts["d-" + std::to_string(i)] = {};
  ScriptedFleet fleet(scripts);
  Reports reports;
  ConfirmLimits limits = quickLimits();
  limits.callsInFlight = 3;
  {
    Confirmer confirmer(fleet.state(), fleet.reannounce(), kWindow, limits, reports.sink());
    for (const auto& [id, script] : scripts) {
      fleet.announce(id);
      confirmer.add(id, "config-" + id);
    }
    ASSERT_TRUE(reports.waitFor(scripts.size(), 20s));
    // Read while the confirmer still exists: re-announced at one and at two thirds of the window,
    // 60 devices make 120.
    EXPECT_EQ(confirmer.reannouncements(), 2 * scripts.size());
    std::size_t statusCalls = 0;
    for (const auto& [id, script] : scripts) {
      // A loose lower bound: with three calls shared by 60 devices, checks can come later than the
      // back-off asks.
      EXPECT_GE(fleet.statusCalls(id), 2) << id;
      EXPECT_LE(fleet.statusCalls(id), 16) << id;
      EXPECT_EQ(fleet.reannouncements(id), 2) << id;
      statusCalls += static_cast<std::size_t>(fleet.statusCalls(id));
    }
    EXPECT_EQ(confirmer.statusCalls(), statusCalls);
  }
  // Equal, not "at most": the limit has to be reached as well as kept.
  EXPECT_EQ(fleet.mostInFlight(), 3);
  for (const auto& [id, outcome] : reports.all()) EXPECT_EQ(outcome.kind, OutcomeKind::NotApplied) << id;
}

TEST(Confirmer, AddingToAFullSetWaitsForADeviceToEnd) {
  ScriptedFleet fleet({{"a", {}}, {"b", {}}});
  Reports reports;
  ConfirmLimits limits = quickLimits();
  limits.pending = 1;
  Confirmer confirmer(fleet.state(), fleet.reannounce(), 300ms, limits, reports.sink());
  // Taken before the first add(), so the time measured cannot be shorter than the window of "a".
  const auto start = std::chrono::steady_clock::now();
  confirmer.add("a", "config-a");
  confirmer.add("b", "config-b");  // once a ended, after its window
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_TRUE(reports.waitFor(1, 5s));
  // "b" only gets in once "a" has ended, so the first report has to be that of "a".
  EXPECT_EQ(reports.all().count("a"), 1u);
  ASSERT_TRUE(reports.waitFor(2, 5s));
}

TEST(Confirmer, AStopEndsEveryConfirmationAsStopped) {
  ScriptedFleet fleet({{"a", {}}, {"b", {}}, {"c", {}}});
  Reports reports;
  ConfirmLimits limits = quickLimits();
  limits.pending = 2;
  // Within a window of 60 s no confirmation ends by itself during the test, so the reports can
  // only come from stop().
  Confirmer confirmer(fleet.state(), fleet.reannounce(), 60s, limits, reports.sink());
  confirmer.add("a", "config-a");
  confirmer.add("b", "config-b");
  // On a thread of its own because add() blocks while two are pending, and stop() has to be called
  // meanwhile.
  std::thread adding([&] { confirmer.add("c", "config-c"); });  // waits for room
  std::this_thread::sleep_for(100ms);
  confirmer.stop();
  // Returns only if stop() also wakes an add() waiting for room; otherwise the test would hang
  // here.
  adding.join();
  ASSERT_TRUE(reports.waitFor(3, 5s));
  for (const auto& [id, outcome] : reports.all()) {
    EXPECT_EQ(outcome.kind, OutcomeKind::NotApplied) << id;
    // value() gives its default for a missing key, so an outcome without "stopped" fails.
    EXPECT_EQ(outcome.fields.value("stopped", false), true) << id;
    // The first re-announcement would come at 20 s, a third of 60 s, so the rollout's is the only
    // one, also for "c", which had been waiting for room.
    EXPECT_EQ(outcome.fields.value("announcements", 0), 1) << id;
  }
  // Its state could be read, so being stopped must not appear as a failed call.
  EXPECT_FALSE(reports.all().at("a").fields.contains("code"));
}

}  // namespace
}  // namespace corvane::reconfigcli
