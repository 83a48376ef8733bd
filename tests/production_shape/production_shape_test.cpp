// The production shape of README's "Running it in production", on loopback:
// three server replicas behind nginx (the shipped deploy/nginx/corvane.conf),
// Redis behind Sentinel, the Store with its devices' agents and the Lambda
// service. A rollout of every device through nginx goes on while one replica
// stops (SIGINT) and while Sentinel fails the Redis master over. What the
// failover loses is an announcement, never a device: such a device stays on its
// old configuration, and rolling it out again announces it once more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "production_shape/announcement_recorder.h"
#include "production_shape/production_stack.h"
#include "production_shape/rollout_output.h"
#include "testing/child_process.h"
#include "testing/metric_samples.h"
#include "testing/temp_dir.h"

namespace corvane::productionshape {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr int kDevices = 300;
// The replica stopped a third of the way through the first rollout, and the failover at two thirds.
constexpr std::size_t kStopReplicaAfter = kDevices / 3;
constexpr std::size_t kFailOverAfter = 2 * kDevices / 3;
constexpr std::size_t kStoppedReplica = 1;

std::vector<std::string> deviceIds() {
  std::vector<std::string> ids;
  for (int i = 1; i <= kDevices; ++i) ids.push_back("dev-" + std::to_string(i));
  return ids;
}

// Devices with agents and no configuration yet; each configuration differs by its agent id, so each device gets a
// configuration id of its own.
std::string seedJson() {
  std::string devices;
  for (const auto& id : deviceIds()) {
    if (!devices.empty()) devices += ",\n";
    devices += R"({"id": ")" + id + R"(", "name": "fleet device", "agentId": "agent-)" + id + R"("})";
  }
  return R"({"devices": [)" + devices + R"(],
  "subscriptions": [{"id": "c1l3s8en8s3p9tqkiotg", "metricFamilyRegex": "^node_", "captureIntervalMillis": 15000}]
})";
}

std::string lines(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) text += id + "\n";
  return text;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// ReconfigureDevice calls a server answered, whatever their status, from its /metrics.
double servedReconfigurations(const std::string& metrics) {
  double served = 0;
  for (const auto& sample : testing::metricSamples(metrics, "corvane_grpc_server_handled_total")) {
    if (sample.find("method=\"/corvane.reconfig.v1.Reconfig/ReconfigureDevice\"") == std::string::npos) continue;
    served += std::stod(sample.substr(sample.rfind(' ') + 1));
  }
  return served;
}

std::vector<std::string> rolloutArgs(const std::string& front, const std::string& idsFile,
                                     const std::string& failedFile) {
  // At 30 devices a second the first rollout lasts about ten seconds, time for a replica to stop and a failover
  // to happen while calls are under way.
  return {"--server", front, "rollout", "--from", idsFile, "--concurrency", "4", "--rate", "30",
          "--timeout", "60", "--failed", failedFile, "--json"};
}

// Each device's one result, checked against the --failed file and the exit status.
std::map<std::string, RolloutResult> checkedResults(const testing::ProcessResult& run, const std::string& failedFile,
                                                    const std::vector<std::string>& ids) {
  std::map<std::string, RolloutResult> byDevice;
  std::set<std::string> failed;
  for (const auto& result : rolloutResults(run.out)) {
    EXPECT_TRUE(byDevice.emplace(result.deviceId, result).second) << "two results for " << result.deviceId;
    if (result.outcome == "failed") failed.insert(result.deviceId);
    if (result.outcome == "reconfigured") {
      EXPECT_NE(result.configId, "") << result.deviceId;
    }
  }
  std::set<std::string> reported;
  for (const auto& [id, result] : byDevice) reported.insert(id);
  EXPECT_EQ(reported, std::set<std::string>(ids.begin(), ids.end())) << "one result for each device asked for";
  EXPECT_EQ(idsInFile(failedFile), failed) << "the --failed file holds exactly the devices that failed";
  EXPECT_EQ(run.exitCode, failed.empty() ? 0 : 3) << run.err;
  return byDevice;
}

TEST(ProductionShape, ARolloutThroughNginxOutlivesAStoppedReplicaAndARedisFailover) {
  ProductionStack stack(seedJson());
  AnnouncementRecorder recorder({stack.redisMaster().port(), stack.redisReplica().port()});
  testing::TempDir dir;
  const auto ids = deviceIds();
  for (const auto& id : ids) ASSERT_EQ(stack.currentConfig(id), "") << id;

  // The first rollout of every device, watched line by line.
  testing::ChildProcess rollout(
      CLI_BINARY, rolloutArgs(stack.front().address(), dir.write("ids.txt", lines(ids)), dir.file("failed-1.txt")));
  std::string stoppedReplicaMetrics;
  bool failedOver = false;
  std::vector<std::string> failoverRefusals;
  const auto watchUntil = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < watchUntil) {
    (void)rollout.waitForStdout("\n\x01", 100ms);  // reads what came (the text itself never comes)
    stack.drainLogs();
    const std::size_t done = occurrences(rollout.stdoutSoFar(), "\n");
    if (done >= kStopReplicaAfter && stoppedReplicaMetrics.empty()) {
      stoppedReplicaMetrics = stack.metrics(kStoppedReplica);
      stack.server(kStoppedReplica).process().sendSignal(SIGINT);
    }
    if (done >= kFailOverAfter && !failedOver) {
      const std::string refusal = stack.startFailover();
      failedOver = refusal.empty();
      if (!failedOver) failoverRefusals.push_back(refusal);
    }
    if (done >= ids.size()) break;
  }
  const auto first = rollout.wait(120s);
  ASSERT_FALSE(stoppedReplicaMetrics.empty()) << "the rollout ended before a third of it was done:\n" << first.err;
  ASSERT_TRUE(failedOver) << "the Sentinel refused every failover: " << ::testing::PrintToString(failoverRefusals);

  // The stopped replica shut down in order; the failover completed.
  const auto stopped = stack.server(kStoppedReplica).process().wait(30s);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_THAT(stopped.err, HasSubstr("msg=\"Shutting down\"")) << stopped.err;
  ASSERT_TRUE(testing::eventually([&] { return stack.failoverSettled(); }, 60s)) << "the failover did not complete";
  stack.syncAgents();

  const auto firstResults = checkedResults(first, dir.file("failed-1.txt"), ids);
  auto announced = recorder.announced();
  std::vector<std::string> again;  // failed, or reconfigured with the announcement lost
  std::size_t reconfigured = 0, failed = 0, unchanged = 0, lostUnheard = 0, lostHeard = 0;
  for (const auto& [id, result] : firstResults) {
    const std::string current = stack.currentConfig(id);
    if (result.outcome == "failed") {
      ++failed;
      std::cout << "failed in the first rollout: " << id << " " << result.code << " " << result.error << "\n";
      again.push_back(id);
    } else if (result.outcome == "unchanged") {
      // Every device starts without a configuration: only a device reconfigured twice (its first answer lost, and
      // its agent quick to apply the first) can be found on its configuration already.
      ++unchanged;
      EXPECT_NE(current, "") << id;
      EXPECT_EQ(announced[id], std::set<std::string>{current}) << id;
    } else if (current == result.configId) {
      ++reconfigured;
      EXPECT_EQ(announced[id], std::set<std::string>{result.configId}) << id << " was announced its configuration";
    } else {
      // Lost in the failover: published where no agent listened, or not published at all (the server's connection
      // ended under its PUBLISH). Either way the device stays on its old configuration: none.
      ++(announced[id].contains(result.configId) ? lostHeard : lostUnheard);
      EXPECT_EQ(current, "") << id << " is on neither its old nor its announced configuration";
      again.push_back(id);
    }
  }
  std::cout << "first rollout: " << reconfigured << " reconfigured and applied, " << unchanged << " unchanged, "
            << failed << " failed; announcements lost in the failover: " << lostHeard + lostUnheard << " ("
            << lostHeard << " published where no agent listened, " << lostUnheard << " never published)\n";

  // The devices that failed or whose announcement was lost, rolled out again: a device with no configuration is
  // reconfigured with the configuration id it had (the Store keeps identical configurations once) and announced.
  if (!again.empty()) {
    std::map<std::string, std::string> before;
    for (const auto& id : again) before[id] = stack.currentConfig(id);
    const auto second =
        testing::runProcess(CLI_BINARY, rolloutArgs(stack.front().address(), dir.write("again.txt", lines(again)),
                                                    dir.file("failed-2.txt")),
                            {}, 120s);
    const auto secondResults = checkedResults(second, dir.file("failed-2.txt"), again);
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    for (const auto& [id, result] : secondResults) {
      EXPECT_EQ(result.outcome, before[id].empty() ? "reconfigured" : "unchanged") << id;
      const auto& firstResult = firstResults.at(id);
      if (firstResult.outcome == "reconfigured") {
        EXPECT_EQ(result.configId, firstResult.configId) << id;
      }
    }
    stack.syncAgents();
  }

  // Every device is on a configuration of its own, the one announced to it (and only that one).
  announced = recorder.announced();
  std::set<std::string> configs;
  for (const auto& id : ids) {
    const std::string current = stack.currentConfig(id);
    EXPECT_NE(current, "") << id;
    EXPECT_EQ(announced[id], std::set<std::string>{current}) << id;
    configs.insert(current);
  }
  EXPECT_EQ(configs.size(), ids.size());
  for (const auto& stray : recorder.strays()) EXPECT_THAT(stray, ::testing::StartsWith("d:tunnelOutbox:sync-"));

  // nginx spread the calls of the one client over every replica, the stopped one until it stopped.
  const double served[] = {servedReconfigurations(stack.metrics(0)), servedReconfigurations(stoppedReplicaMetrics),
                           servedReconfigurations(stack.metrics(2))};
  for (std::size_t i = 0; i < std::size(served); ++i) EXPECT_GT(served[i], 0) << "replica " << i;
  const std::string calls = stack.front().accessLog();
  std::cout << "ReconfigureDevice calls served by the replicas: " << served[0] << ", " << served[1]
            << " (before it stopped), " << served[2] << "; calls nginx passed to another replica: "
            << occurrences(calls, ", ") << "; recorder subscriptions made again: " << recorder.resubscriptions()
            << "\n";
}

}  // namespace
}  // namespace corvane::productionshape
