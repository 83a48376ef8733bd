// corvane-reconfig rollout --confirm against a scripted server on loopback
// that serves both Reconfig and Fleet, with devices that apply what is
// announced to them as their ids say.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "corvane/fleet/v1/fleet_service.grpc.pb.h"
#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "fakes/loopback_server.h"
#include "reconfig_cli/tests/cli_output.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace corvane::reconfigcli {
namespace {

namespace reconfigpb = corvane::reconfig::v1;
namespace fleetpb = corvane::fleet::v1;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::runProcess;
using corvane::testing::TempDir;
using Clock = std::chrono::steady_clock;

// Every device is on "config-old" and is reconfigured to "config-<id>"; by
// the first letter of its id it
//   a  applies each announcement at once
//   l  applies only the second announcement (the first was lost)
//   s  never applies one (its agent is offline)
//   m  moves to "config-other" by itself after its first status call
//   d  applies an announcement 2 seconds after it
//   u  is on "config-<id>" already (unchanged)
//   f  cannot be reconfigured: UNAVAILABLE "the Store is down"
// A status call takes 20 ms.
class ScriptedDevices {
 public:
  struct Device {
    std::optional<std::string> current = "config-old";
    int announcements = 0;
    int statusCalls = 0;
    std::optional<Clock::time_point> appliesAt;  // of `applying`
    std::string applying;
    std::vector<Clock::time_point> reconfigureCalls;
  };

  grpc::Status reconfigure(const std::string& id, reconfigpb::ReconfigureDeviceResponse& response) {
    std::lock_guard lock(mutex_);
    Device& device = at(id);
    device.reconfigureCalls.push_back(Clock::now());
    if (id[0] == 'f') return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the Store is down");
    const std::string wanted = "config-" + id;
    settle(device);
    // As the server: not reconfigured, nothing more is said.
    if (device.current == wanted) return grpc::Status::OK;
    ++device.announcements;
    if (id[0] == 'a' || (id[0] == 'l' && device.announcements == 2)) device.current = wanted;
    if (id[0] == 'd' && !device.appliesAt) {
      device.appliesAt = Clock::now() + 2s;
      device.applying = wanted;
    }
    response.set_device_was_reconfigured(true);
    response.set_device_config_id(wanted);
    return grpc::Status::OK;
  }

  grpc::Status state(const std::string& id, fleetpb::GetDeviceStateResponse& response) {
    {
      std::lock_guard lock(mutex_);
      ++at(id).statusCalls;
      mostInFlight_ = std::max(mostInFlight_, ++inFlight_);
    }
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mutex_);
    --inFlight_;
    Device& device = at(id);
    settle(device);
    response.set_device_id(id);
    if (device.current) response.set_config_id(*device.current);
    if (id[0] == 'm') device.current = "config-other";
    return grpc::Status::OK;
  }

  Device device(const std::string& id) {
    std::lock_guard lock(mutex_);
    return at(id);
  }
  int mostInFlight() {
    std::lock_guard lock(mutex_);
    return mostInFlight_;
  }
  bool waitForStatusCall(const std::string& id, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (device(id).statusCalls > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  Device& at(const std::string& id) {
    auto [it, added] = devices_.try_emplace(id);
    if (added && id[0] == 'u') it->second.current = "config-" + id;
    return it->second;
  }
  static void settle(Device& device) {
    if (device.appliesAt && Clock::now() >= *device.appliesAt) device.current = device.applying;
  }

  std::mutex mutex_;
  std::map<std::string, Device> devices_;
  int inFlight_ = 0;
  int mostInFlight_ = 0;
};

class ScriptedReconfig final : public reconfigpb::Reconfig::Service {
 public:
  explicit ScriptedReconfig(ScriptedDevices& devices) : devices_(devices) {}
  grpc::Status ReconfigureDevice(grpc::ServerContext*, const reconfigpb::ReconfigureDeviceRequest* request,
                                 reconfigpb::ReconfigureDeviceResponse* response) override {
    return devices_.reconfigure(request->device_id(), *response);
  }

 private:
  ScriptedDevices& devices_;
};

class ScriptedFleet final : public fleetpb::Fleet::Service {
 public:
  explicit ScriptedFleet(ScriptedDevices& devices) : devices_(devices) {}
  grpc::Status GetDeviceState(grpc::ServerContext*, const fleetpb::GetDeviceStateRequest* request,
                              fleetpb::GetDeviceStateResponse* response) override {
    return devices_.state(request->device_id(), *response);
  }

 private:
  ScriptedDevices& devices_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string applied(const std::string& id, int announcements) {
  return R"({"deviceId":")" + id + R"(","outcome":"applied","configId":"config-)" + id +
         R"(","announcements":)" + std::to_string(announcements) + "}";
}
std::string notApplied(const std::string& id) {
  return R"({"deviceId":")" + id + R"(","outcome":"not_applied","configId":"config-)" + id +
         R"(","announcements":3,"currentConfigId":"config-old"})";
}
std::string unchanged(const std::string& id) { return R"({"deviceId":")" + id + R"(","outcome":"unchanged"})"; }
std::string failed(const std::string& id) {
  return R"({"deviceId":")" + id + R"(","outcome":"failed","code":"UNAVAILABLE","error":"the Store is down"})";
}

class ReconfigCliConfirm : public ::testing::Test {
 protected:
  corvane::testing::ProcessResult rollout(std::vector<std::string> args) {
    args.insert(args.begin(), {"--server", server_.address()});
    return runProcess(CLI_BINARY, args, {}, 60s);
  }

  ScriptedDevices devices_;
  ScriptedReconfig reconfig_{devices_};
  ScriptedFleet fleet_{devices_};
  fakes::LoopbackServer server_{{&reconfig_, &fleet_}};
  TempDir dir_;
};

TEST_F(ReconfigCliConfirm, EndsEachDeviceAppliedNotAppliedMovedUnchangedOrFailed) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::string confirm;  // seconds
    std::vector<std::string> jsonLines;
    std::string failedFile;  // in any order
    int exitCode;
    std::map<std::string, int> reconfigureCalls;  // by device
  };
  const Case cases[] = {
      {"applied on the first check", {"a-1"}, "12", {applied("a-1", 1)}, "", 0, {{"a-1", 1}}},
      {"applied after a re-announcement", {"l-1"}, "6", {applied("l-1", 2)}, "", 0, {{"l-1", 2}}},
      {"not applied after the third announcement", {"s-1"}, "3", {notApplied("s-1")}, "s-1\n", 4, {{"s-1", 3}}},
      {"moved to another configuration",
       {"m-1"},
       "12",
       {R"({"deviceId":"m-1","outcome":"moved","configId":"config-m-1","announcements":1,)"
        R"("currentConfigId":"config-other"})"},
       "m-1\n",
       4,
       {{"m-1", 1}}},
      {"every kind",
       {"a-2", "s-2", "u-2", "f-2"},
       "3",
       {applied("a-2", 1), notApplied("s-2"), unchanged("u-2"), failed("f-2")},
       "f-2\ns-2\n",
       3,
       {{"a-2", 1}, {"s-2", 3}, {"u-2", 1}, {"f-2", 1}}},
      {"applied or unchanged", {"a-3", "u-3"}, "3", {applied("a-3", 1), unchanged("u-3")}, "", 0, {}},
  };
  for (const auto& c : cases) {
    const std::string failedFile = dir_.file("failed.txt");
    std::vector<std::string> args{"--json", "--confirm", c.confirm, "--failed", failedFile, "rollout"};
    args.insert(args.end(), c.ids.begin(), c.ids.end());
    const auto result = rollout(args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
    EXPECT_EQ(sorted(linesOf(result.out)), sorted(c.jsonLines)) << c.name;
    EXPECT_EQ(sorted(linesOf(contents(failedFile).value_or(""))), sorted(linesOf(c.failedFile))) << c.name;
    for (const auto& [id, calls] : c.reconfigureCalls) {
      EXPECT_EQ(devices_.device(id).reconfigureCalls.size(), static_cast<std::size_t>(calls)) << c.name << " " << id;
    }
  }
}

// With --confirm the canary succeeds only when each of its devices applied
// its configuration (or was unchanged): not applied and moved stop it.
TEST_F(ReconfigCliConfirm, TheCanaryGoesOnOnlyWhenItsDevicesApplied) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::string confirm;                 // seconds
    std::vector<std::string> jsonLines;  // in the order they end
    std::string stopped;
    std::string failedFile;
    int exitCode;
  };
  const Case cases[] = {
      {"applied and unchanged",
       {"a-1", "u-1", "a-2", "s-9"},
       "3",
       {unchanged("u-1"), applied("a-1", 1), applied("a-2", 1), notApplied("s-9")},
       "",
       "s-9\n",
       4},
      {"one not applied",
       {"a-3", "s-3", "a-4", "u-4"},
       "3",
       {applied("a-3", 1), notApplied("s-3")},
       "Stopped: 1 of the 2 canary devices did not succeed (--canary 2)\n",
       "s-3\na-4\nu-4\n",
       5},
      {"one moved",
       {"m-5", "u-5", "a-5"},
       "12",
       {unchanged("u-5"),
        R"({"deviceId":"m-5","outcome":"moved","configId":"config-m-5","announcements":1,)"
        R"("currentConfigId":"config-other"})"},
       "Stopped: 1 of the 2 canary devices did not succeed (--canary 2)\n",
       "m-5\na-5\n",
       5},
  };
  for (const auto& c : cases) {
    const std::string failedFile = dir_.file("failed.txt");
    std::vector<std::string> args{"--json", "--concurrency", "1", "--confirm", c.confirm, "--canary", "2",
                                  "--failed", failedFile, "rollout"};
    args.insert(args.end(), c.ids.begin(), c.ids.end());
    const auto result = rollout(args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
    EXPECT_EQ(linesOf(result.out), c.jsonLines) << c.name;
    // What follows the summary's last line.
    const std::string afterSummary = result.err.substr(result.err.find('\n', result.err.find("calls/s")) + 1);
    EXPECT_EQ(afterSummary, c.stopped) << c.name;
    EXPECT_EQ(contents(failedFile), c.failedFile) << c.name;
    // The devices after a canary that did not succeed were never reconfigured.
    for (std::size_t i = 2; i < c.ids.size(); ++i) {
      EXPECT_EQ(devices_.device(c.ids[i]).reconfigureCalls.empty(), c.exitCode == 5) << c.name << " " << c.ids[i];
    }
  }
}

TEST_F(ReconfigCliConfirm, SaysForPeopleWhatDidNotApplyAndSumsUpTheCalls) {
  const std::string failedFile = dir_.file("failed.txt");
  const auto result = rollout({"--confirm", "3", "--failed", failedFile, "rollout", "a-1", "s-1", "u-1"});
  EXPECT_EQ(result.exitCode, 4) << result.err;
  EXPECT_EQ(result.err, "s-1: not applied after 3 announcements (on config-old)\n");
  // s-1: checked at 1, 2 and 3 s, announced again after the first two; a-1 checked once.
  EXPECT_EQ(withoutTimes(result.out),
            "devices             3\n"
            "applied             1\n"
            "not applied         1\n"
            "moved               0\n"
            "unchanged           1\n"
            "failed              0\n"
            "skipped duplicates  0\n"
            "not tried           0\n"
            "status calls        4\n"
            "re-announcements    2\n"
            "elapsed             *s\n"
            "calls/s             *\n");
  EXPECT_EQ(contents(failedFile), "s-1\n");
  // The list retries exactly the device that did not apply.
  const auto retry = rollout({"--json", "--confirm", "3", "rollout", "--from", failedFile});
  EXPECT_EQ(retry.out, notApplied("s-1") + "\n");
  EXPECT_EQ(devices_.device("s-1").reconfigureCalls.size(), 6u);
}

TEST_F(ReconfigCliConfirm, FreesTheSlotWhileADeviceIsConfirmed) {
  // One device at a time: d-1 applies 2 s after its announcement, and a-2 starts meanwhile.
  const auto result = rollout({"--json", "--concurrency", "1", "--confirm", "12", "rollout", "d-1", "a-2"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(linesOf(result.out), (std::vector<std::string>{applied("a-2", 1), applied("d-1", 1)}));
  const auto first = devices_.device("d-1").reconfigureCalls;
  const auto second = devices_.device("a-2").reconfigureCalls;
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_LT(second[0] - first[0], 1s);
}

TEST_F(ReconfigCliConfirm, BoundsTheStatusCallsInFlightAndPerDevice) {
  // 30 devices that never apply, 8 reconfigured at once: at most 4 status
  // calls in flight, and over a 6 s window a device is checked at 1, 2, 3,
  // 4, 5 and 6 s, and announced again after its checks at 2 and 4 s.
  std::vector<std::string> args{"--json", "--confirm", "6", "rollout"};
  for (int i = 0; i < 30; ++i) args.push_back("s-" + std::to_string(i));
  const auto result = rollout(args);
  EXPECT_EQ(result.exitCode, 4) << result.err;
  EXPECT_EQ(linesOf(result.out).size(), 30u);
  EXPECT_EQ(devices_.mostInFlight(), 4);
  for (int i = 0; i < 30; ++i) {
    const auto device = devices_.device("s-" + std::to_string(i));
    // At least the checks at each third and at the end, however late the calls come.
    EXPECT_GE(device.statusCalls, 3) << i;
    EXPECT_LE(device.statusCalls, 6) << i;
    EXPECT_EQ(device.reconfigureCalls.size(), 3u) << i;
  }
}

TEST_F(ReconfigCliConfirm, AStopEndsTheConfirmationsAsNotAppliedAndListsThem) {
  const std::string failedFile = dir_.file("failed.txt");
  ChildProcess child(CLI_BINARY, {"--server", server_.address(), "--json", "--confirm", "60", "--failed", failedFile,
                                  "rollout", "s-1"});
  ASSERT_TRUE(devices_.waitForStatusCall("s-1", 10s));
  std::this_thread::sleep_for(300ms);  // the call answered: the next is a second away
  child.sendSignal(SIGINT);
  const auto result = child.wait(10s);
  EXPECT_EQ(result.exitCode, 130) << result.err;
  EXPECT_EQ(result.out, R"({"deviceId":"s-1","outcome":"not_applied","configId":"config-s-1","announcements":1,)"
                        R"("currentConfigId":"config-old","stopped":true})"
                        "\n");
  EXPECT_EQ(contents(failedFile), "s-1\n");
}

}  // namespace
}  // namespace corvane::reconfigcli
