// The built server with METRICS_PORT set: its counters scraped with curl
// around real calls, promtool's check of the scraped text, readiness, a real
// Prometheus server scraping it, and the start-up failures of a bad port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "testing/running_server.h"
#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "testing/child_process.h"
#include "testing/loopback.h"
#include "testing/redis_server.h"
#include "testing/temp_dir.h"

namespace corvane::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace storepb = corvane::store::v1;
namespace reconfigpb = corvane::reconfig::v1;

std::string curl(const std::string& url) {
  return testing::runProcess("curl", {"-s", "-S", "--max-time", "20", "-i", url}).out;
}

// The metrics port the server logged.
int metricsPortOf(testing::RunningServer& server) {
  const std::string line = "Serving metrics, health and readiness over HTTP on port ";
  EXPECT_TRUE(server.process().waitForStderr(line, std::chrono::seconds(10)));
  std::smatch match;
  const std::string err = server.process().stderrSoFar();
  if (!std::regex_search(err, match, std::regex(line + "(\\d+)"))) return 0;
  return std::stoi(match[1]);
}

class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest() {
    storepb::Subscription subscription;
    subscription.set_id("c1l3s8en8s3p9tqkiotg");
    store.putSubscription(subscription);
    for (const char* id : {"dev-1", "dev-2"}) {
      storepb::Device device;
      device.set_id(id);
      store.putDevice(device);
    }
  }

  std::map<std::string, std::string> env() const {
    return {{"STORE_URL", "http://" + peers.address()},
            {"REDIS_URL", redis.url()},
            {"METRICS_PORT", "0"},
            {"TZ", "UTC"}};
  }

  grpc::Status reconfigure(testing::RunningServer& server, const std::string& deviceId) {
    auto client = reconfigpb::Reconfig::NewStub(server.channel());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id(deviceId);
    reconfigpb::ReconfigureDeviceResponse response;
    return client->ReconfigureDevice(&context, request, &response);
  }

  fakes::FakeStore store;
  fakes::LoopbackServer peers{{&store}};
  testing::RedisServer redis;
};

TEST_F(MetricsTest, AFreshServerListsTheSeriesOfItsMethodsAndKnownOutcomesAtZero) {
  testing::RunningServer server(env());
  const std::string scraped = curl("http://127.0.0.1:" + std::to_string(metricsPortOf(server)) + "/metrics");
  for (const char* line : {
           "corvane_grpc_server_handled_total{code=\"OK\",method=\"/corvane.reconfig.v1.Reconfig/Noop\"} 0\n",
           "corvane_grpc_server_handled_total{code=\"UNAVAILABLE\",method=\"/corvane.reconfig.v1.Reconfig/"
           "ReconfigureDevice\"} 0\n",
           "corvane_grpc_server_handling_seconds_count{method=\"/corvane.reconfig.v1.Reconfig/ReconfigureDevice\"} 0\n",
           "corvane_reconfigure_outcomes_total{outcome=\"failed\",step=\"store\"} 0\n",
           "corvane_announcements_total{result=\"failed\"} 0\n",
           "corvane_front_guard_closures_total{guard=\"rapid_reset\"} 0\n",
           "corvane_alerts_total{result=\"digested\"} 0\n",
       }) {
    EXPECT_THAT(scraped, HasSubstr(line));
  }
}

TEST_F(MetricsTest, CountsWhatReconfigurationsDidAndPromtoolAcceptsTheText) {
  testing::RunningServer server(env());
  const std::string metricsUrl = "http://127.0.0.1:" + std::to_string(metricsPortOf(server));

  {  // dev-1 changes and its agent listens.
    testing::RedisSubscriber subscriber(redis.connect(), {"d:tunnelOutbox:dev-1"});
    ASSERT_TRUE(reconfigure(server, "dev-1").ok());
    subscriber.next();
  }
  EXPECT_THAT(curl(metricsUrl + "/metrics"),
              HasSubstr("corvane_reconfigure_outcomes_total{outcome=\"reconfigured\",step=\"\"} 1\n"))
      << "counted as soon as the call is answered";

  storepb::Device current;
  current.set_id("dev-1");
  current.set_config_id("config-1");
  store.putDevice(current);
  ASSERT_TRUE(reconfigure(server, "dev-1").ok());  // unchanged
  ASSERT_TRUE(reconfigure(server, "dev-2").ok());  // changed, and no agent listens
  store.failCalls("FindDevice", grpc::Status(grpc::StatusCode::UNAVAILABLE, "store down"), 4, 4);
  ASSERT_EQ(reconfigure(server, "dev-2").error_code(), grpc::StatusCode::UNAVAILABLE);

  const std::string scraped = curl(metricsUrl + "/metrics");
  ASSERT_THAT(scraped, HasSubstr("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  for (const char* line : {
           "corvane_reconfigure_outcomes_total{outcome=\"reconfigured\",step=\"\"} 2\n",
           "corvane_reconfigure_outcomes_total{outcome=\"unchanged\",step=\"\"} 1\n",
           "corvane_reconfigure_outcomes_total{outcome=\"failed\",step=\"device_lookup\"} 1\n",
           "corvane_announcements_total{result=\"published\"} 1\n",
           "corvane_announcements_total{result=\"no_subscriber\"} 1\n",
           "corvane_grpc_server_handled_total{code=\"OK\",method=\"/corvane.reconfig.v1.Reconfig/ReconfigureDevice\"} "
           "3\n",
           "corvane_grpc_server_handled_total{code=\"UNAVAILABLE\",method=\"/corvane.reconfig.v1.Reconfig/"
           "ReconfigureDevice\"} 1\n",
           "corvane_grpc_server_handling_seconds_count{method=\"/corvane.reconfig.v1.Reconfig/ReconfigureDevice\"} 4\n",
           "corvane_peer_calls_total{code=\"OK\",method=\"FindDevice\",peer=\"store\"} 3\n",
           "corvane_peer_calls_total{code=\"UNAVAILABLE\",method=\"FindDevice\",peer=\"store\"} 1\n",
           "corvane_peer_call_seconds_count{method=\"CreateOrFindDeviceConfig\",peer=\"store\"} 3\n",
           "corvane_files_total{result=\"uploaded\"} 2\n",
           "corvane_files_total{result=\"found\"} 4\n",
           "corvane_front_streams_total 4\n",
           "corvane_redis_pool_connections_in_use 0\n",
       }) {
    EXPECT_THAT(scraped, HasSubstr(line));
  }
  // The start-up check, then the readiness checks on their own schedule (one
  // before the metrics port opens, one every 5 s).
  EXPECT_THAT(scraped, ::testing::ContainsRegex(
                           "corvane_peer_calls_total\\{code=\"OK\",method=\"Noop\",peer=\"store\"\\} [2-9]\n"));
  EXPECT_THAT(scraped, Not(HasSubstr("dev-1"))) << "no device id is a label";

  testing::TempDir dir;
  const std::string file = (dir.path() / "scraped.txt").string();
  std::ofstream(file) << scraped.substr(scraped.find("\r\n\r\n") + 4);
  const auto checked = testing::runProcess("sh", {"-c", "promtool check metrics < " + file});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");
}

TEST_F(MetricsTest, HealthAndReadinessAnswerWithThePeerThatFails) {
  // The start-up check is the Store's first Noop; readiness checks are the later ones.
  // The metrics port opens once the first readiness check has its answer.
  store.failCalls("Noop", grpc::Status(grpc::StatusCode::UNAVAILABLE, "store down"), 2);
  testing::RunningServer server(env());
  const std::string metricsUrl = "http://127.0.0.1:" + std::to_string(metricsPortOf(server));
  const std::string health = curl(metricsUrl + "/healthz");
  EXPECT_THAT(health, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(health.substr(health.find("\r\n\r\n") + 4), "ok");
  const std::string ready = curl(metricsUrl + "/readyz");
  EXPECT_THAT(ready, HasSubstr("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_EQ(ready.substr(ready.find("\r\n\r\n") + 4), "not ready: store: UNAVAILABLE\n");
  EXPECT_THAT(curl(metricsUrl + "/other"), HasSubstr("HTTP/1.1 404 Not Found\r\n"));
  // The main port's routes are not served here, nor these on the main port.
  EXPECT_THAT(curl(server.url("/metrics")), HasSubstr("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(MetricsTest, ARealPrometheusScrapesTheOutcomes) {
  testing::RunningServer server(env());
  const int metricsPort = metricsPortOf(server);
  ASSERT_TRUE(reconfigure(server, "dev-1").ok());

  testing::TempDir dir;
  const std::string config = (dir.path() / "prometheus.yml").string();
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n"
                        << "scrape_configs:\n  - job_name: corvane\n    static_configs:\n"
                        << "      - targets: ['127.0.0.1:" << metricsPort << "']\n";
  const std::uint16_t prometheusPort = testing::freePort();
  testing::ChildProcess prometheus(
      "prometheus", {"--config.file=" + config, "--storage.tsdb.path=" + (dir.path() / "data").string(),
                     "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
      {});
  const std::string query = "http://127.0.0.1:" + std::to_string(prometheusPort) +
                            "/api/v1/query?query=corvane_reconfigure_outcomes_total%7Boutcome%3D%22reconfigured%22%7D";
  std::string answer;
  for (int attempt = 0; attempt < 60; ++attempt) {
    answer = testing::runProcess("curl", {"-s", "--max-time", "5", query}).out;
    if (answer.find("\"value\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_THAT(answer, HasSubstr("\"__name__\":\"corvane_reconfigure_outcomes_total\""));
  EXPECT_THAT(answer, HasSubstr("\"job\":\"corvane\""));
  EXPECT_THAT(answer, HasSubstr("\"outcome\":\"reconfigured\""));
  EXPECT_THAT(answer, ::testing::ContainsRegex("\"value\":\\[[0-9.]+,\"1\"\\]")) << answer;
}

// A Store that answers the start-up check and then never answers a Noop
// again: each later one waits until its caller gives up.
class HungStore final : public storepb::Store::Service {
 public:
  grpc::Status Noop(grpc::ServerContext* context, const storepb::NoopRequest*, storepb::NoopResponse*) override {
    if (++calls_ == 1) return grpc::Status::OK;
    while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return grpc::Status(grpc::StatusCode::CANCELLED, "gave up");
  }
  int calls() const { return calls_; }

 private:
  std::atomic<int> calls_ = 0;
};

TEST(MetricsHungStoreTest, HealthAndReadinessAnswerAtOnceWhileTheStoreHangs) {
  HungStore store;
  fakes::LoopbackServer peers{{&store}};
  testing::RunningServer server({{"STORE_URL", "http://" + peers.address()}, {"METRICS_PORT", "0"}, {"TZ", "UTC"}});
  const std::string metricsUrl = "http://127.0.0.1:" + std::to_string(metricsPortOf(server));
  // Probes as a kubelet makes them, with Kubernetes' default 1 s time-out,
  // for longer than one round of readiness checks (5 s apart, 2 s each).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(7);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::string health = testing::runProcess("curl", {"-s", "-i", "--max-time", "1", metricsUrl + "/healthz"}).out;
    EXPECT_THAT(health, HasSubstr("HTTP/1.1 200 OK\r\n")) << "round " << rounds;
    const std::string ready = testing::runProcess("curl", {"-s", "-i", "--max-time", "1", metricsUrl + "/readyz"}).out;
    EXPECT_THAT(ready, HasSubstr("HTTP/1.1 503 Service Unavailable\r\n")) << "round " << rounds;
    EXPECT_EQ(ready.substr(std::min(ready.size(), ready.find("\r\n\r\n") + 4)),
              "not ready: store: DEADLINE_EXCEEDED\n")
        << "round " << rounds;
    ++rounds;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(store.calls(), 3) << "the Store was checked while the probes went on";
}

TEST(MetricsPortTest, ABadPortIsAFatalLineAtStart) {
  fakes::FakeStore store;
  fakes::LoopbackServer peers{{&store}};
  const testing::SilentListener busy;
  const struct {
    std::string port;
    std::string line;
  } cases[] = {
      {"http", "level=fatal msg=\"Failed listening for metrics\" "
               "error=\"METRICS_PORT is not a port number (0 to 65535): \\\"http\\\"\""},
      {"65536", "level=fatal msg=\"Failed listening for metrics\" "
                "error=\"METRICS_PORT is not a port number (0 to 65535): \\\"65536\\\"\""},
      {"-1", "level=fatal msg=\"Failed listening for metrics\" "
             "error=\"METRICS_PORT is not a port number (0 to 65535): \\\"-1\\\"\""},
      {std::to_string(busy.port()), "level=fatal msg=\"Failed listening for metrics\" error=\"listen tcp 0.0.0.0:" +
                                        std::to_string(busy.port()) + ": Address already in use\""},
  };
  for (const auto& c : cases) {
    const auto result = testing::runProcess(
        SERVER_BINARY, {"--port", "0"},
        {{"STORE_URL", "http://" + peers.address()}, {"METRICS_PORT", c.port}, {"TZ", "UTC"}});
    EXPECT_EQ(result.exitCode, 1) << c.port;
    EXPECT_THAT(result.err, HasSubstr(c.line + "\n"));
    EXPECT_THAT(result.err, Not(HasSubstr("Corvane Device Reconfig Server started")));
  }
}

}  // namespace
}  // namespace corvane::app
