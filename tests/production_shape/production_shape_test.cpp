// The production shape of README's "Running it in production", on loopback:
// three server replicas behind nginx (the shipped deploy/nginx/corvane.conf),
// Redis behind Sentinel, the Store with its devices' agents and the Lambda
// service. One confirmed rollout of every device through nginx goes on while
// one replica stops (SIGINT) and while Sentinel fails the Redis master over,
// and ends with every device on its configuration: an announcement the
// failover loses is made again by the rollout itself. The devices whose agent
// is offline end not applied after three announcements, but for the one whose
// agent comes back during the rollout.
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

// Agents offline from the start: they hear nothing, and their devices end not applied.
const std::set<std::string> kSilent = {"dev-7", "dev-150", "dev-290"};
// Offline at the start too, back soon after the rollout announced it and before the rollout announces it again.
const std::string kComesBack = "dev-5";
// How long the rollout confirms each device: announced again after 10 and 20 seconds, so that an announcement
// lost while the agents subscribe again after the failover (several seconds) is made again after it.
constexpr int kConfirmSeconds = 30;

// Devices with agents and no configuration yet; each configuration differs by its agent id, so each device gets a
// configuration id of its own.
std::string seedJson() {
  std::string devices;
  for (const auto& id : deviceIds()) {
    if (!devices.empty()) devices += ",\n";
    const bool silent = kSilent.contains(id) || id == kComesBack;
    devices += R"({"id": ")" + id + R"(", "name": "fleet device", "agentId": "agent-)" + id + R"(")" +
               (silent ? R"(, "agentSilent": true})" : "}");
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
  // At 30 devices a second the rollout starts devices for about ten seconds, time for a replica to stop and a
  // failover to happen while calls are under way; it ends once the last device is confirmed.
  return {"--server", front, "rollout", "--from", idsFile, "--concurrency", "4", "--rate", "30",
          "--timeout", "60", "--confirm", std::to_string(kConfirmSeconds), "--failed", failedFile, "--json"};
}

// A figure of the summary the rollout printed on standard error ("status calls  123").
std::size_t summaryFigure(const std::string& err, const std::string& label) {
  const auto at = err.find("\n" + label + "  ");
  if (at == std::string::npos) return 0;
  return std::stoul(err.substr(err.find_first_not_of(' ', at + label.size() + 1)));
}

// Each device's one result, checked against the --failed file and the exit status.
std::map<std::string, RolloutResult> checkedResults(const testing::ProcessResult& run, const std::string& failedFile,
                                                    const std::vector<std::string>& ids) {
  std::map<std::string, RolloutResult> byDevice;
  std::set<std::string> retry;
  bool failed = false;
  for (const auto& result : rolloutResults(run.out)) {
    EXPECT_TRUE(byDevice.emplace(result.deviceId, result).second) << "two results for " << result.deviceId;
    if (result.outcome != "applied" && result.outcome != "unchanged") retry.insert(result.deviceId);
    failed = failed || result.outcome == "failed";
    EXPECT_NE(result.outcome, "reconfigured") << result.deviceId << " was not confirmed";
  }
  std::set<std::string> reported;
  for (const auto& [id, result] : byDevice) reported.insert(id);
  EXPECT_EQ(reported, std::set<std::string>(ids.begin(), ids.end())) << "one result for each device asked for";
  EXPECT_EQ(idsInFile(failedFile), retry) << "the --failed file holds exactly the devices not applied";
  EXPECT_EQ(run.exitCode, failed ? 3 : retry.empty() ? 0 : 4) << run.err;
  return byDevice;
}

TEST(ProductionShape, ARolloutThroughNginxOutlivesAStoppedReplicaAndARedisFailover) {
  ProductionStack stack(seedJson());
  AnnouncementRecorder recorder({stack.redisMaster().port(), stack.redisReplica().port()});
  testing::TempDir dir;
  const auto ids = deviceIds();
  for (const auto& id : ids) ASSERT_EQ(stack.currentConfig(id), "") << id;

  // A preview through nginx: the configuration a device would get, with what its reconfiguration would write,
  // and nothing written.
  const auto preview = testing::runProcess(CLI_BINARY, {"--server", stack.front().address(), "preview", ids[0]}, {},
                                           60s);
  EXPECT_EQ(preview.exitCode, 1) << preview.err;
  EXPECT_THAT(preview.out, ::testing::StartsWith("Device " + ids[0] + " has no configuration yet; it would get this "
                                                 "one:\n~ agentId: \"\" \u2192 \"agent-" + ids[0] + "\"\n+ "));
  EXPECT_THAT(preview.out, HasSubstr("\nStore writes it would make:\n  would "));
  EXPECT_EQ(preview.err, "");
  EXPECT_EQ(stack.currentConfig(ids[0]), "");

  // One confirmed rollout of every device, watched line by line: a line comes as a device's confirmation ends.
  const std::string failedFile = dir.file("failed.txt");
  testing::ChildProcess rollout(CLI_BINARY,
                                rolloutArgs(stack.front().address(), dir.write("ids.txt", lines(ids)), failedFile));
  std::string stoppedReplicaMetrics;
  bool resumed = false;
  bool failedOver = false;
  std::vector<std::string> failoverRefusals;
  const auto watchUntil = std::chrono::steady_clock::now() + 150s;
  while (std::chrono::steady_clock::now() < watchUntil) {
    (void)rollout.waitForStdout("\n\x01", 100ms);  // reads what came (the text itself never comes)
    stack.drainLogs();
    const std::size_t done = occurrences(rollout.stdoutSoFar(), "\n");
    // kComesBack was announced in the first second, unheard; its agent is back long before the rollout announces
    // it again.
    if (done >= 20 && !resumed) {
      stack.resumeAgent(kComesBack);
      resumed = true;
    }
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
  const auto run = rollout.wait(150s);
  ASSERT_TRUE(resumed) << run.err;
  ASSERT_FALSE(stoppedReplicaMetrics.empty()) << "the rollout ended before a third of it was done:\n" << run.err;
  ASSERT_TRUE(failedOver) << "the Sentinel refused every failover: " << ::testing::PrintToString(failoverRefusals);

  // The stopped replica shut down in order; the failover completed.
  const auto stopped = stack.server(kStoppedReplica).process().wait(30s);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_THAT(stopped.err, HasSubstr("msg=\"Shutting down\"")) << stopped.err;
  ASSERT_TRUE(testing::eventually([&] { return stack.failoverSettled(); }, 60s)) << "the failover did not complete";
  stack.syncAgents();

  // Every device is on the configuration the rollout confirmed, the one announced to it (and only that one), but
  // for those whose agent stayed offline: announced three times, never applied, listed in --failed.
  const auto results = checkedResults(run, failedFile, ids);
  const auto announced = recorder.announced();
  std::set<std::string> configs;
  std::size_t lost = 0, leftNotApplied = 0, reconfigured = 0;
  for (const auto& [id, result] : results) {
    const std::string current = stack.currentConfig(id);
    if (kSilent.contains(id)) {
      EXPECT_EQ(result.outcome, "not_applied") << id;
      EXPECT_EQ(result.announcements, 3) << id;
      EXPECT_EQ(result.currentConfigId, "") << id << " is on no configuration";
      EXPECT_EQ(current, "") << id;
      EXPECT_EQ(announced.at(id), std::set<std::string>{result.configId}) << id;
      continue;
    }
    if (result.outcome != "unchanged") ++reconfigured;
    if (id == kComesBack) {
      EXPECT_EQ(result.outcome, "applied") << id << " came back in time";
      EXPECT_GE(result.announcements, 2) << id << ": the first announcement came while it was offline";
    } else if (result.outcome == "applied") {
      // Each announcement after the first was made because the one before was lost.
      lost += static_cast<std::size_t>(result.announcements - 1);
    }
    if (result.outcome == "applied") {
      EXPECT_EQ(current, result.configId) << id;
    } else if (result.outcome != "unchanged") {
      // Only a device reconfigured twice (its first answer lost, its agent quick to apply) is found unchanged.
      ++leftNotApplied;
      ADD_FAILURE() << id << " ended " << result.outcome << " after " << result.announcements
                    << " announcements of " << result.configId << ", on " << result.currentConfigId << " "
                    << result.code << " " << result.error;
    }
    EXPECT_NE(current, "") << id;
    EXPECT_EQ(announced.contains(id) ? announced.at(id) : std::set<std::string>{}, std::set<std::string>{current})
        << id;
    configs.insert(current);
  }
  EXPECT_EQ(configs.size(), ids.size() - kSilent.size());
  for (const auto& stray : recorder.strays()) EXPECT_THAT(stray, ::testing::StartsWith("d:tunnelOutbox:sync-"));

  // What confirming cost: status calls (one Store FindDevice each) and re-announcements (one ReconfigureDevice
  // each), per reconfigured device.
  const std::size_t statusCalls = summaryFigure(run.err, "status calls");
  const std::size_t reannouncements = summaryFigure(run.err, "re-announcements");
  EXPECT_GE(statusCalls, reconfigured) << run.err;
  EXPECT_GE(reannouncements, 2 * kSilent.size()) << run.err;
  std::cout << "confirming: " << statusCalls << " status calls and " << reannouncements << " re-announcements for "
            << reconfigured + kSilent.size() << " reconfigured devices ("
            << static_cast<double>(statusCalls + reannouncements) /
                   static_cast<double>(reconfigured + kSilent.size())
            << " Store lookups a device)\n";
  std::cout << "announcements lost in the failover: " << lost << "; devices left not applied: " << leftNotApplied
            << "\n";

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
