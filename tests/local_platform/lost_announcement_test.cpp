// An announcement lost while Redis is down, on the local platform's binaries:
// redis-server, corvane-dev-store with its agents following Redis, the server,
// and corvane-reconfig to reconfigure. The device stays on its configuration
// until an announcement of the new one reaches its agent, so the next
// reconfiguration once Redis is back announces again.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "testing/running_server.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "testing/dev_peer_port.h"
#include "testing/child_process.h"
#include "testing/redis_server.h"
#include "testing/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
namespace storepb = corvane::store::v1;

constexpr auto kPatience = 60s;

// One device with an agent, and a service instance whose metadata goes into its configuration.
constexpr const char* kSeed = R"json({
  "devices": [{"id": "dev-1", "name": "bench pi", "agentId": "agent-1"}],
  "subscriptions": [{"id": "c1l3s8en8s3p9tqkiotg", "metricFamilyRegex": "^node_", "captureIntervalMillis": 15000}],
  "serviceInstances": [{"id": "si-1", "serviceId": "grafana", "deviceIds": ["dev-1"], "metadata": {"version": "1"}}]
})json";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Waits until the process's standard error holds `line` `count` times.
bool awaitLog(ChildProcess& process, const std::string& line, std::size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (occurrences(process.stderrSoFar(), line) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Reads what the process writes within the next moments (the text itself never comes).
    (void)process.waitForStderr(line + "\n\n", 100ms);
  }
  return true;
}

class LostAnnouncement : public ::testing::Test {
 protected:
  LostAnnouncement()
      : store_(DEV_STORE_BINARY, {"--port", "0", "--db", dir_.file("store.db"), "--seed",
                                  dir_.write("seed.json", kSeed), "--redis", redis_.url()}) {
    const auto port = devpeer::testing::waitForPort(store_);
    if (!port) throw std::runtime_error("the Store did not start: " + store_.stderrSoFar());
    storeAddress_ = "127.0.0.1:" + std::to_string(*port);
    stub_ = storepb::Store::NewStub(grpc::CreateChannel(storeAddress_, grpc::InsecureChannelCredentials()));
    if (!awaitLog(store_, kSubscribed)) {
      throw std::runtime_error("the agents did not subscribe: " + store_.stderrSoFar());
    }
  }

  // corvane-reconfig reconfigure dev-1: what it printed, or its exit status and error.
  std::string reconfigure() const {
    const auto result = testing::runProcess(
        CLI_BINARY, {"--server", server_->address(), "--redis", redis_.url(), "reconfigure", "dev-1"}, {}, 120s);
    if (result.exitCode != 0) return "exit " + std::to_string(result.exitCode.value_or(-1)) + ": " + result.err;
    return result.out;
  }

  // The device's current configuration in the Store ("(none)" when unset).
  std::string currentConfig() const {
    grpc::ClientContext context;
    storepb::FindDeviceRequest request;
    request.set_id("dev-1");
    storepb::FindDeviceResponse response;
    const auto status = stub_->FindDevice(&context, request, &response);
    if (!status.ok()) return "FindDevice failed: " + status.error_message();
    return response.device().has_config_id() ? response.device().config_id() : "(none)";
  }

  // Changes the device's configuration: its service instance gets other metadata.
  void changeDevice(const std::string& version) const {
    grpc::ClientContext context;
    storepb::UpdateServiceInstanceRequest request;
    auto* instance = request.mutable_service_instance();
    instance->set_id("si-1");
    instance->set_service_id("grafana");
    instance->add_device_ids("dev-1");
    (*instance->mutable_metadata())["version"] = version;
    storepb::UpdateServiceInstanceResponse response;
    const auto status = stub_->UpdateServiceInstance(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  static std::string applied(const std::string& config) {
    return "level=info msg=\"Agent applied config\" component=dev-store config=" + config + " device=dev-1\n";
  }
  static constexpr const char* kSubscribed =
      R"(msg="Agents subscribed" component=dev-store pattern="d:tunnelOutbox:*")";
  static constexpr const char* kAnswerNew1 = "{\"deviceWasReconfigured\":true,\"deviceConfigId\":\"config-1\"}\n";
  static constexpr const char* kAnswerNew2 = "{\"deviceWasReconfigured\":true,\"deviceConfigId\":\"config-2\"}\n";
  static constexpr const char* kAnswerSame = "{\"deviceWasReconfigured\":false,\"deviceConfigId\":\"\"}\n";

  testing::TempDir dir_;
  testing::RedisServer redis_;
  ChildProcess store_;
  std::string storeAddress_;
  std::unique_ptr<storepb::Store::Stub> stub_;
  std::unique_ptr<testing::RunningServer> server_;
};

TEST_F(LostAnnouncement, TheDeviceStaysOnItsConfigUntilAnAnnouncementReachesItsAgent) {
  server_ = std::make_unique<testing::RunningServer>(std::map<std::string, std::string>{
      {"STORE_URL", "http://" + storeAddress_}, {"REDIS_URL", redis_.url()}, {"TZ", "UTC"}});

  // Announced and applied: the same configuration again has nothing to announce.
  EXPECT_EQ(reconfigure(), kAnswerNew1);
  ASSERT_TRUE(awaitLog(store_, applied("config-1"))) << store_.stderrSoFar();
  EXPECT_EQ(currentConfig(), "config-1");
  EXPECT_EQ(reconfigure(), kAnswerSame);

  // Redis goes away; the changed device is reconfigured: the server answers as ever, but nobody is told.
  redis_.stop();
  ASSERT_TRUE(awaitLog(store_, "msg=\"Agents lost Redis\"")) << store_.stderrSoFar();
  changeDevice("2");
  EXPECT_EQ(reconfigure(), kAnswerNew2);
  EXPECT_TRUE(awaitLog(server_->process(), "msg=\"Failed publishing server-to-agent config changed event to Redis\""))
      << server_->process().stderrSoFar();
  EXPECT_EQ(currentConfig(), "config-1") << "the announcement was lost: the device is still on its configuration";

  // Redis is back on the same port and the agents have subscribed again: the next reconfiguration announces
  // config-2 once more, and the device's agent applies it.
  redis_.start();
  ASSERT_TRUE(awaitLog(store_, kSubscribed, 2)) << store_.stderrSoFar();
  testing::RedisSubscriber watcher(redis_.connect(), {"d:tunnelOutbox:dev-1"});
  EXPECT_EQ(reconfigure(), kAnswerNew2);
  EXPECT_EQ(watcher.next(), (testing::ReceivedMessage{"d:tunnelOutbox:dev-1",
                                                      R"({"configChangedEvent":{"configId":"config-2"}})"}));
  ASSERT_TRUE(awaitLog(store_, applied("config-2"))) << store_.stderrSoFar();
  EXPECT_EQ(currentConfig(), "config-2");
  EXPECT_EQ(reconfigure(), kAnswerSame);

  // Each configuration applied once; the outage was a warning of the agents, never an error of the Store.
  EXPECT_EQ(occurrences(store_.stderrSoFar(), "msg=\"Agent applied config\""), 2u);
  EXPECT_EQ(occurrences(store_.stderrSoFar(), "level=warning msg=\"Agents lost Redis\""), 1u);
  EXPECT_EQ(occurrences(store_.stderrSoFar(), "level=error"), 0u) << store_.stderrSoFar();
}

}  // namespace
}  // namespace corvane
