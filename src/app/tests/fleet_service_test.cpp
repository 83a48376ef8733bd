// The built server's Fleet service end to end: real gRPC and curl clients
// through its front door, the fake Store on loopback behind it (with the
// default subscription, so that devices without a chassis or lambdas can be
// previewed without a Lambda service).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "testing/running_server.h"
#include "corvane/fleet/v1/fleet_service.grpc.pb.h"
#include "corvane/store/v1/device_ops.pb.h"
#include "errors/error.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "reconfig/config_generator.h"
#include "testing/child_process.h"
#include "testing/metric_samples.h"
#include "testing/raw_grpc.h"

namespace corvane::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace storepb = corvane::store::v1;
namespace fleetpb = corvane::fleet::v1;

using testing::RunningServer;

// Gives each test a fresh fake Store holding two devices and the default subscription; the test
// then starts its own server with env() pointing at that Store.
class FleetServiceTest : public ::testing::Test {
 protected:
  // The two devices differ in one point: dev-on has a config id and dev-none leaves the field
  // unset, so tests can tell an absent id from a present one. Any other id, such as dev-unknown,
  // is not in the Store.
  FleetServiceTest() {
    storepb::Device onConfig;
    onConfig.set_id("dev-on");
    onConfig.set_config_id("config-7");
    store.putDevice(onConfig);
    storepb::Device onNone;
    onNone.set_id("dev-none");
    store.putDevice(onNone);
    storepb::Subscription subscription;
    subscription.set_id(std::string(reconfig::kDefaultSubscriptionId));
    subscription.set_capture_interval_millis(60000);
    store.putSubscription(subscription);
  }

  std::map<std::string, std::string> env() const {
    return {{"STORE_URL", "http://" + peers.address()}, {"TZ", "UTC"}};
  }

  // The response means something only when the status is OK, so callers look at the status first.
  template <typename Response>
  struct FleetAnswer {
    grpc::Status status;
    Response response;
  };
  // One call of the Fleet service about `deviceId`, with a 30 s deadline.
  template <typename Request, typename Response>
  static FleetAnswer<Response> askFleet(RunningServer& server, const std::string& deviceId,
                                        grpc::Status (fleetpb::Fleet::Stub::*method)(grpc::ClientContext*,
                                                                                   const Request&, Response*)) {
    auto client = fleetpb::Fleet::NewStub(server.channel());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    Request request;
    request.set_device_id(deviceId);
    FleetAnswer<Response> answer;
    // The member pointer selects the RPC to call, which lets one helper serve both methods with
    // the same deadline and request set-up.
    answer.status = ((*client).*method)(&context, request, &answer.response);
    return answer;
  }
  using Answer = FleetAnswer<fleetpb::GetDeviceStateResponse>;
  using PreviewAnswer = FleetAnswer<fleetpb::PreviewDeviceResponse>;
  static Answer getDeviceState(RunningServer& server, const std::string& deviceId) {
    // Request and Response are deduced from the member pointer, so the return type named here has
    // to match the method's response.
    return askFleet(server, deviceId, &fleetpb::Fleet::Stub::GetDeviceState);
  }
  static PreviewAnswer previewDevice(RunningServer& server, const std::string& deviceId) {
    return askFleet(server, deviceId, &fleetpb::Fleet::Stub::PreviewDevice);
  }

  // Declared before peers, which is built with its address: members are destroyed in reverse
  // order, so the Store outlives the server that uses it.
  fakes::FakeStore store;
  fakes::LoopbackServer peers{{&store}};
};

TEST_F(FleetServiceTest, AnswersTheStoresDeviceStateAndPassesItsFailuresThrough) {
  // Port 0 lets the system pick a free port, and --trace is needed for the trace line checked at
  // the end.
  RunningServer server(env(), {"--port", "0", "--trace"});
  // The Store's 2nd and 3rd FindDevice calls fail (its 1st is the next call's).
  store.failCalls("FindDevice", grpc::Status(grpc::StatusCode::UNAVAILABLE, "store restarting"), 2, 2);
  store.failCalls("FindDevice", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "store too slow"), 3, 3);
  // The order of the rows matters: the first three ask for the same device and differ only in
  // which FindDevice call they cause, so a row added before them would shift the planned failures
  // to other cases.
  const struct {
    std::string device;
    grpc::StatusCode code;
    std::string message;
    std::optional<std::string> config;
  } cases[] = {
      {"dev-on", grpc::StatusCode::OK, "", "config-7"},
      {"dev-on", grpc::StatusCode::UNAVAILABLE, "store restarting", std::nullopt},
      {"dev-on", grpc::StatusCode::DEADLINE_EXCEEDED, "store too slow", std::nullopt},
      {"dev-none", grpc::StatusCode::OK, "", std::nullopt},
      {"dev-unknown", grpc::StatusCode::NOT_FOUND, "device dev-unknown not found", std::nullopt},
      {"", grpc::StatusCode::NOT_FOUND, "device  not found", std::nullopt},
  };
  for (const auto& c : cases) {
    const Answer answer = getDeviceState(server, c.device);
    EXPECT_EQ(answer.status.error_code(), c.code) << c.device << ": " << answer.status.error_message();
    EXPECT_EQ(answer.status.error_message(), c.message) << c.device;
    if (c.code != grpc::StatusCode::OK) continue;
    EXPECT_EQ(answer.response.device_id(), c.device);
    // Presence and value are checked apart, because an unset config_id also reads as "": for
    // dev-none the field must be absent, not merely empty.
    EXPECT_EQ(answer.response.has_config_id(), c.config.has_value()) << c.device;
    EXPECT_EQ(answer.response.config_id(), c.config.value_or("")) << c.device;
  }
  // Each id reached the Store as asked, the empty one too, and nothing else was asked.
  std::vector<std::string> asked;
  for (const auto& request : store.requests<storepb::FindDeviceRequest>("FindDevice")) asked.push_back(request.id());
  // Six cases give six requests, which also shows that the UNAVAILABLE and DEADLINE_EXCEEDED
  // answers were passed on without a second try. The Noop that leads the method list below is the
  // connection check made at start-up.
  EXPECT_THAT(asked, ElementsAre("dev-on", "dev-on", "dev-on", "dev-none", "dev-unknown", ""));
  EXPECT_THAT(store.methods(), ElementsAre("Noop", "FindDevice", "FindDevice", "FindDevice", "FindDevice",
                                          "FindDevice", "FindDevice"));

  // One error line per failure, from the service's own component.
  ASSERT_TRUE(server.process().waitForStderr("device= error=\"NOT_FOUND: device  not found\"", std::chrono::seconds(10)))
      << server.process().stderrSoFar();
  // Copied after waiting for the last case's error line, because log output can reach the test
  // later than the call's answer does.
  const std::string err = server.process().stderrSoFar();
  std::vector<std::string> failures;
  // Captures the rest of the line after the component, so the device and the error are compared
  // together; lines with another message or component are passed over.
  const std::regex failure("level=error msg=\"Failed looking up device\" component=FleetGrpcServer ([^\n]*)");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), failure); it != std::sregex_iterator(); ++it) {
    failures.push_back((*it)[1]);
  }
  EXPECT_THAT(failures, ElementsAre("device=dev-on error=\"UNAVAILABLE: store restarting\"",
                                    "device=dev-on error=\"DEADLINE_EXCEEDED: store too slow\"",
                                    "device=dev-unknown error=\"NOT_FOUND: device dev-unknown not found\"",
                                    "device= error=\"NOT_FOUND: device  not found\""));
  EXPECT_THAT(err, HasSubstr("level=trace msg=\"GetDeviceState()\" component=FleetGrpcServer device=dev-none\n"));
}

TEST_F(FleetServiceTest, ReflectionListsTheServiceWithItsFile) {
  RunningServer server(env());
  const auto answers = testing::askReflection(server.channel(), "corvane.fleet.v1.Fleet");
  ASSERT_TRUE(answers) << "the reflection stream failed";
  EXPECT_THAT(answers->services, ::testing::Contains("corvane.fleet.v1.Fleet"));
  EXPECT_EQ(answers->fileName, "corvane/fleet/v1/fleet_service.proto");
  EXPECT_EQ(answers->package, "corvane.fleet.v1");
  // ElementsAre wants exactly these methods in this order, so a method added to the service has to
  // be added here too.
  EXPECT_THAT(answers->methodsOfFirstService, ElementsAre("GetDeviceState", "PreviewDevice"));
}

// What the front answers on each path: the HTTP status, and the gRPC status
// when the call reached the gRPC server.
TEST_F(FleetServiceTest, TheFrontRoutesTheServiceByPrefixAndEveryOtherPathAsBefore) {
  RunningServer server(env());
  // An empty gRPC message: the 5-byte prefix (not compressed, length 0).
  const std::string frameFile = ::testing::TempDir() + "/empty-grpc-message-fleet";
  std::ofstream(frameFile, std::ios::binary) << std::string(5, '\0');
  // A gRPC failure still travels as HTTP 200, with the result in grpc-status: 0 is OK, 5 is
  // NOT_FOUND and 12 is UNIMPLEMENTED. The near misses pin down the prefix match: "FleetX" begins
  // with "Fleet" and is routed on, while "Flee" is not and gets the router's 404.
  const struct {
    std::string path;
    std::string http;
    std::string grpcStatus;  // empty: none (the router answered)
  } cases[] = {
      // An empty request asks the Store for the device "", which it does not know.
      {"/corvane.fleet.v1.Fleet/GetDeviceState", "200", "5"},
      {"/corvane.fleet.v1.Fleet/NoSuchMethod", "200", "12"},  // routed; the server has no such method
      {"/corvane.fleet.v1.FleetX/GetDeviceState", "200", "12"}, // plain prefix: routed, no such service
      {"/corvane.fleet.v1.Flee/GetDeviceState", "404", ""},
      {"/corvane.fleet.v1/GetDeviceState", "404", ""},
      {"/corvane.fleet.v2.Fleet/GetDeviceState", "404", ""},
      {"/corvane.reconfig.v1.Reconfig/Noop", "200", "0"},
      {"/corvane.reconfig.v1.ReconfigX/Noop", "200", "12"},
      {"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", "404", ""},
      {"/other", "404", ""},
      {"/", "404", ""},
  };
  for (const auto& c : cases) {
    // curl writes the headers to standard output and drops the body, so the captured text can be
    // searched for both statuses. Prior knowledge makes it speak HTTP/2 from the first byte,
    // without an upgrade.
    const std::string head =
        testing::runProcess("curl", {"-s", "-S", "--max-time", "20", "--http2-prior-knowledge", "-X", "POST", "-H",
                                     "content-type: application/grpc", "-H", "te: trailers", "--data-binary",
                                     "@" + frameFile, "-D", "-", "-o", "/dev/null", server.url(c.path)})
            .out;
    // HTTP/2 has no reason phrase, and curl prints a blank after the code, hence the space before
    // the line end.
    EXPECT_THAT(head, HasSubstr("HTTP/2 " + c.http + " \r\n")) << c.path << "\n" << head;
    std::smatch match;
    const bool hasStatus = std::regex_search(head, match, std::regex("grpc-status: (\\d+)"));
    // A missing grpc-status is turned into "", the table's mark for an answer from the router, so
    // an unexpected status fails there as well.
    EXPECT_EQ(hasStatus ? std::string(match[1]) : std::string(), c.grpcStatus) << c.path << "\n" << head;
  }
}

TEST_F(FleetServiceTest, CountsItsCallsUnderItsOwnMethod) {
  auto metricsEnv = env();
  // Port 0 has the system choose the metrics port, so the test must read the number from the
  // server's log line before it can scrape.
  metricsEnv["METRICS_PORT"] = "0";
  RunningServer server(metricsEnv);
  const std::string line = "Serving metrics, health and readiness over HTTP on port ";
  ASSERT_TRUE(server.process().waitForStderr(line, std::chrono::seconds(10)));
  std::smatch match;
  // Kept in a named string because match points into it and is read again when the URL is built.
  const std::string err = server.process().stderrSoFar();
  ASSERT_TRUE(std::regex_search(err, match, std::regex(line + "(\\d+)")));
  const std::string metricsUrl = "http://127.0.0.1:" + std::string(match[1]) + "/metrics";

  // Each method's series exist from the start, at 0.
  const std::string first = testing::runProcess("curl", {"-s", "-S", "--max-time", "20", metricsUrl}).out;
  // Scraped before the first call. The newline closing each expected text keeps a value from
  // matching the start of a longer number.
  for (const char* expected : {
           "corvane_grpc_server_handled_total{code=\"OK\",method=\"/corvane.fleet.v1.Fleet/GetDeviceState\"} 0\n",
           "corvane_grpc_server_handled_total{code=\"OK\",method=\"/corvane.fleet.v1.Fleet/PreviewDevice\"} 0\n",
           "corvane_grpc_server_handled_total{code=\"NOT_FOUND\",method=\"/corvane.fleet.v1.Fleet/PreviewDevice\"} 0\n",
       }) {
    EXPECT_THAT(first, HasSubstr(expected));
  }

  // Two known devices and one unknown give the figures expected below: 2 OK and 1 NOT_FOUND,
  // together 3 timed calls, and 2 OK FindDevice calls to the Store.
  ASSERT_TRUE(getDeviceState(server, "dev-on").status.ok());
  ASSERT_TRUE(getDeviceState(server, "dev-none").status.ok());
  ASSERT_EQ(getDeviceState(server, "dev-unknown").status.error_code(), grpc::StatusCode::NOT_FOUND);

  const std::string scraped = testing::runProcess("curl", {"-s", "-S", "--max-time", "20", metricsUrl}).out;
  for (const char* expected : {
           "corvane_grpc_server_handled_total{code=\"OK\",method=\"/corvane.fleet.v1.Fleet/GetDeviceState\"} 2\n",
           "corvane_grpc_server_handled_total{code=\"NOT_FOUND\",method=\"/corvane.fleet.v1.Fleet/GetDeviceState\"} 1\n",
           "corvane_grpc_server_handling_seconds_count{method=\"/corvane.fleet.v1.Fleet/GetDeviceState\"} 3\n",
           "corvane_peer_calls_total{code=\"OK\",method=\"FindDevice\",peer=\"store\"} 2\n",
       }) {
    EXPECT_THAT(scraped, HasSubstr(expected));
  }
  // A read is no reconfiguration: every outcome series stays at 0.
  EXPECT_THAT(testing::metricSamples(scraped, "corvane_reconfigure_outcomes_total"),
              ::testing::Each(::testing::EndsWith("} 0")));
  // Each also passes on an empty list, so the count proves that the series were there to be
  // checked.
  EXPECT_THAT(testing::metricSamples(scraped, "corvane_reconfigure_outcomes_total"), ::testing::SizeIs(6));
}

// A preview through the built server: the server's own Store client, nothing
// written, counted under its own method and not as a reconfiguration.
TEST_F(FleetServiceTest, PreviewsWithTheServersOwnStoreAndCountsUnderItsOwnMethod) {
  auto metricsEnv = env();
  metricsEnv["METRICS_PORT"] = "0";
  // Needs both set-ups at once: the metrics port for the counters and --trace for the
  // PreviewDevice() line.
  RunningServer server(metricsEnv, {"--port", "0", "--trace"});
  const std::string line = "Serving metrics, health and readiness over HTTP on port ";
  ASSERT_TRUE(server.process().waitForStderr(line, std::chrono::seconds(10)));
  std::smatch match;
  const std::string err = server.process().stderrSoFar();
  ASSERT_TRUE(std::regex_search(err, match, std::regex(line + "(\\d+)")));
  const std::string metricsUrl = "http://127.0.0.1:" + std::string(match[1]) + "/metrics";

  const PreviewAnswer answer = previewDevice(server, "dev-none");
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  EXPECT_EQ(answer.response.device_id(), "dev-none");
  // dev-none has no config id yet, so a reconfiguration would change it.
  EXPECT_TRUE(answer.response.would_change());
  std::vector<std::string> writes;
  for (const auto& write : answer.response.store_writes()) writes.push_back(write.method());
  EXPECT_THAT(writes, ElementsAre("StreamUploadedFile", "StreamUploadedFile"));  // the embedded Lua modules
  const PreviewAnswer unknown = previewDevice(server, "dev-unknown");
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(unknown.status.error_message(), "device dev-unknown not found");
  // Looks at the calls the fake Store really received. The two StreamUploadedFile entries above
  // are only a plan carried in the answer, and neither they nor any other write may show up here.
  for (const auto& method : store.methods()) {
    EXPECT_THAT(method, ::testing::AnyOf("Noop", ::testing::StartsWith("Find"))) << "a preview writes nothing";
  }
  EXPECT_TRUE(server.process().waitForStderr(
      "level=trace msg=\"PreviewDevice()\" component=FleetGrpcServer device=dev-none\n", std::chrono::seconds(10)))
      << server.process().stderrSoFar();

  const std::string scraped = testing::runProcess("curl", {"-s", "-S", "--max-time", "20", metricsUrl}).out;
  // One preview succeeded and one met an unknown device, which makes 1 OK, 1 NOT_FOUND and 2 timed
  // calls. ReconfigureDevice must stay at 0, since a preview is not counted as that call.
  for (const char* expected : {
           "corvane_grpc_server_handled_total{code=\"OK\",method=\"/corvane.fleet.v1.Fleet/PreviewDevice\"} 1\n",
           "corvane_grpc_server_handled_total{code=\"NOT_FOUND\",method=\"/corvane.fleet.v1.Fleet/PreviewDevice\"} 1\n",
           "corvane_grpc_server_handling_seconds_count{method=\"/corvane.fleet.v1.Fleet/PreviewDevice\"} 2\n",
           "corvane_grpc_server_handled_total{code=\"OK\",method=\"/corvane.reconfig.v1.Reconfig/ReconfigureDevice\"} 0\n",
       }) {
    EXPECT_THAT(scraped, HasSubstr(expected));
  }
  EXPECT_THAT(testing::metricSamples(scraped, "corvane_reconfigure_outcomes_total"),
              ::testing::Each(::testing::EndsWith("} 0")));
}

}  // namespace
}  // namespace corvane::app
