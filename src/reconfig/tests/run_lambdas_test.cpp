/*
 * Tests the step in which lambdas may revise a generated device configuration before it is stored.
 * Each run sends the configuration and the device id as a JSON event. An answer with JSON replaces
 * the configuration for the next lambda and finally for the Store, while an empty or absent answer
 * leaves it alone. Handlers play the lambdas, and the fakes record the events and requests that
 * the tests compare. Errors in running lambdas or reading their answers end the call before the
 * configuration is stored; errors in saving published endpoints and dashboard URLs are logged and
 * passed over.
 */
#include <google/protobuf/text_format.h>
#include <gmock/gmock.h>

#include "corvane/store/v1/device_config_ops.pb.h"
#include "corvane/store/v1/endpoint_ops.pb.h"
#include "corvane/store/v1/service_instance_ops.pb.h"
#include "reconfig/tests/engine_fixture.h"

namespace corvane::reconfig::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using fakes::LambdaAnswer;

// The configuration part of the event for a device without lambdas of its own. Empty lists are
// written as [] and the empty id as "" rather than left out. fileInfos is empty although there are
// two file ids, because the file records are looked up after the lambda step. The special
// characters of the agent id are not escaped here; the test that uses this text replaces them.
const char* const kEmptyDeviceJson =
    R"({"id":"","agentId":"agent-d<1>&","subscriptions":[{"id":"c1l3s8en8s3p9tqkiotg","metricFamilyRegex":"^node_",)"
    R"("captureIntervalMs":60000}],"fileIds":["file-1","file-2"],"serviceInstances":[],"bundles":[],)"
    R"("systemdServices":[],"lambdas":[],"tags":[],"lambdaTriggerTypes":[],"aptKeyFileIds":[],"aptSources":[],)"
    R"("fileInfos":[],"luaModules":[{"module":"inspect","scriptFileId":"file-1"},)"
    R"({"module":"redis","scriptFileId":"file-2"}],"endpoints":[]})";

// Returns the configuration as the engine sent it to be stored. If no such request was made, the
// expectation fails and an empty message is returned, so created[0] is not read from an empty
// list.
storepb::DeviceConfig storedConfig(const fakes::FakeStore& store) {
  const auto created = store.requests<storepb::CreateOrFindDeviceConfigRequest>("CreateOrFindDeviceConfig");
  EXPECT_EQ(created.size(), 1u);
  return created.empty() ? storepb::DeviceConfig() : created[0].device_config();
}

class RunLambdasTest : public EngineTest {};

// Compares the event as a string, so member order and spacing count as well. The angle brackets
// and the ampersand must arrive as unicode escapes, the form Go's encoding/json writes by default,
// in the device id and inside the configuration alike.
TEST_F(RunLambdasTest, TheEventCarriesTheConfigurationAndDeviceIdWithHtmlEscapes) {
  store_.putDevice(device("d<1>&"));
  reconfigLambda("rl-1", [](const std::string&) { return LambdaAnswer{}; });
  ASSERT_TRUE(reconfigure("d<1>&").status.ok());
  const auto runs = lambda_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].lambda_id(), "rl-1");
  EXPECT_FALSE(runs[0].has_event_data());
  std::string expected = R"({"config":)" + std::string(kEmptyDeviceJson) + R"(,"deviceId":"d\u003c1\u003e\u0026"})";
  const auto at = expected.find("agent-d<1>&");
  // 11 is the length of agent-d<1>&. Raw literals keep their backslashes, so each escaped
  // character takes six characters in the expected text.
  expected.replace(at, 11, R"(agent-d\u003c1\u003e\u0026)");
  EXPECT_EQ(runs[0].event_json(), expected);
}

// The lambdas run in the order they were registered. rl-1 replaces the generated configuration,
// rl-2 and rl-3 leave it as it is, and rl-4 replaces it again, so the last three events are
// identical.
TEST_F(RunLambdasTest, EachLambdaSeesTheAnswerOfTheOneBefore) {
  store_.putDevice(device("dev-1"));
  reconfigLambda("rl-1", [](const std::string&) {
    // Members the answer leaves out become empty: the subscription, file ids and modules generated
    // earlier are gone from the next event. A member the configuration does not know is ignored
    // and is no error.
    return LambdaAnswer{.eventJson = R"({"agentId":"first","tags":["x"],"unknownMember":{"a":[1]}})"};
  });
  reconfigLambda("rl-2", [](const std::string&) { return LambdaAnswer{.eventJson = ""}; });  // present but empty
  reconfigLambda("rl-3", [](const std::string&) { return LambdaAnswer{}; });                 // absent
  reconfigLambda("rl-4", [](const std::string& event) {
    // The answer replaces the configuration whole: keep only the agent id, add an APT source.
    EXPECT_NE(event.find(R"("agentId":"first")"), std::string::npos) << event;
    // Both spellings of a member name are accepted, agent_id here and agentId in the first answer.
    return LambdaAnswer{.eventJson = R"({"agent_id":"second","aptSources":[{"archiveType":"deb"}]})"};
  });
  ASSERT_TRUE(reconfigure("dev-1").status.ok());
  EXPECT_THAT(stats_.counted(), ElementsAre("lambda revised", "lambda unchanged", "lambda unchanged", "lambda revised",
                                            "announced -1", "reconfigured"));

  const auto runs = lambda_.runs();
  ASSERT_EQ(runs.size(), 4u);
  const std::string afterFirst =
      R"({"config":{"id":"","agentId":"first","subscriptions":[],"fileIds":[],"serviceInstances":[],"bundles":[],)"
      R"("systemdServices":[],"lambdas":[],"tags":["x"],"lambdaTriggerTypes":[],"aptKeyFileIds":[],"aptSources":[],)"
      R"("fileInfos":[],"luaModules":[],"endpoints":[]},"deviceId":"dev-1"})";
  EXPECT_EQ(runs[1].event_json(), afterFirst);
  EXPECT_EQ(runs[2].event_json(), afterFirst);
  EXPECT_EQ(runs[3].event_json(), afterFirst);

  // Tags are not carried into the stored form; no file ids means no file record lookup.
  EXPECT_EQ(storedConfig(store_).ShortDebugString(), R"(agent_id: "second" apt_sources { archive_type: "deb" })");
  const auto methods = store_.methods();
  // The libraries are handled before the lambdas run, so their two lookups remain although the
  // final configuration names no files.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "FindFileInfos"), 2) << "only the two library lookups";
}

// The fixture does provide a lambda service here, so the empty list of runs comes from finding no
// device reconfig lambda.
TEST_F(RunLambdasTest, WithoutReconfigLambdasTheLambdaServiceIsNotCalled) {
  store_.putDevice(device("dev-1"));
  ASSERT_TRUE(reconfigure("dev-1").status.ok());
  EXPECT_THAT(lambda_.runs(), IsEmpty());
}

// In each case the lambda step fails, is counted once for the lambda and once for the generate
// step, and keeps the configuration from being stored.
TEST_F(RunLambdasTest, FailuresOfTheLambdaStep) {
  struct Case {
    const char* name;
    LambdaAnswer answer;
    grpc::StatusCode code;
    std::string message;
    std::vector<std::string> failureMessages;
  };
  const std::string generating = "Failed generating new config for connected agent";
  // An empty message means the text is not compared. A failing lambda service logs just the
  // generating line, while an unreadable answer logs the unmarshaling line before it. In the last
  // case agentId and agent_id name the same field, and the pair is rejected instead of letting the
  // later value win.
  const Case cases[] = {
      {"lambda service status passes through",
       {.status = grpc::Status(grpc::StatusCode::ABORTED, "lambda crashed"), .eventJson = std::nullopt},
       grpc::StatusCode::ABORTED,
       "lambda crashed",
       {generating}},
      {"answer that is not JSON", {.eventJson = "{not json"}, grpc::StatusCode::UNKNOWN, "", {"Failed unmarshaling lambda response", generating}},
      {"answer with a field named twice",
       {.eventJson = R"({"agentId":"a","agent_id":"b"})"},
       grpc::StatusCode::UNKNOWN,
       R"(device JSON: duplicate field "agent_id")",
       {"Failed unmarshaling lambda response", generating}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeStore store;
    fakes::FakeLambda lambda;
    store.putSubscription(defaultSubscription());
    store.putDevice(device("dev-1"));
    storepb::Lambda record;
    record.set_id("rl");
    record.set_trigger_type_id(std::string(kDeviceReconfigTriggerTypeId));
    store.addLambda(record);
    // The handler holds its own copy of the answer and does not depend on the table entry.
    lambda.setHandler("rl", [answer = c.answer](const std::string&) { return answer; });
    fakes::LoopbackServer server({&store, &lambda});
    corvane::testing::LogCapture capture;
    CountingReconfigStats stats;
    // Redis may be null here because the call ends before an announcement would be tried.
    ReconfigGrpcServer engine(CallContext::background(), lambdapb::Lambda::NewStub(server.channel()), nullptr,
                              storepb::Store::NewStub(server.channel()), capture.logger(), &stats);
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id("dev-1");
    const auto answer = syncWait(engine.reconfigureDevice(CallContext::background(), request));
    ASSERT_FALSE(answer.ok());
    const grpc::Status status = answer.error().toGrpcStatus();
    EXPECT_EQ(status.error_code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(status.error_message(), c.message);
    }
    std::vector<std::string> logged;
    for (const auto& line : capture.linesWith("msg=\"Failed")) {
      const auto start = line.find("msg=\"") + 5;
      logged.push_back(line.substr(start, line.find('"', start) - start));
    }
    EXPECT_EQ(logged, c.failureMessages);
    EXPECT_THAT(stats.counted(), ElementsAre("lambda failed", "failed generate"));
    EXPECT_THAT(store.methods(), ::testing::Not(::testing::Contains("CreateOrFindDeviceConfig")));
  }
}

// Reconfig lambdas that cannot be run are an error and are not skipped; otherwise the device would
// get a configuration they had no chance to revise.
TEST_F(RunLambdasTest, ReconfigLambdasWithoutALambdaServiceFailThePrecondition) {
  store_.putDevice(device("dev-1"));
  reconfigLambda("rl-1", [](const std::string&) { return LambdaAnswer{}; });
  start({.lambda = false});
  const Answer answer = reconfigure("dev-1");
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(answer.status.error_message(),
            "device reconfig lambdas exist but no Lambda service is configured (LAMBDA_URL)");
  EXPECT_THAT(lambda_.runs(), IsEmpty());
}

TEST_F(RunLambdasTest, PublishedEndpointsAndDashboardUrlsAreStored) {
  store_.putDevice(device("dev-1"));
  // si-1 carries fields this build does not know; they must go back unchanged.
  storepb::ServiceInstance known;
  known.set_id("si-1");
  known.add_device_ids("dev-1");
  known.set_dashboard_url("https://old");
  storepb::ServiceInstance withUnknown;
  // Protobuf reads concatenated encodings as one message. The three added bytes are one varint
  // field: the tag bytes 0x98 0x06 give 792, which is field 99 with wire type 0, and 0x2a is 42.
  // The same two numbers are checked after the update.
  ASSERT_TRUE(withUnknown.ParseFromString(known.SerializeAsString() + std::string("\x98\x06\x2a", 3)));
  store_.addServiceInstance(withUnknown);
  storepb::ServiceInstance second;
  second.set_id("si-2");
  second.add_device_ids("dev-1");
  second.set_dashboard_url("https://same");
  store_.addServiceInstance(second);
  storepb::Endpoint existing;
  existing.set_id("ep-old");
  existing.set_name("kept as it is");
  store_.putEndpoint(existing);

  reconfigLambda("rl-1", [](const std::string&) {
    return LambdaAnswer{.eventJson = R"({
      "serviceInstances":[{"id":"si-1","dashboardUrl":"https://new"},{"id":"si-2","dashboardUrl":"https://same"}],
      "endpoints":[
        {"id":"ep-1","name":"web","description":"UI","serviceInstanceId":"si-1","ownerServiceInstanceId":"ignored",
         "deviceId":"other","tcp":{"port":8080},"supportedProtocolSchemes":["http","https"]},
        {"id":"ep-2","name":"dns","udp":{"port":53}},
        {"id":"ep-old","name":"changed","uds":{"path":"/run/x.sock"}}]})"};
  });
  const Answer answer = reconfigure("dev-1");
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();

  // Three endpoints lead to two creates, because ep-old is already in the Store and is neither
  // created nor renamed. For ep-1 two values from the lambda are overruled: the owner comes from
  // serviceInstanceId, si-1 instead of ignored, and the device is the one being configured, dev-1
  // instead of other. ep-2 names no service instance and so gets no owner.
  const auto creates = store_.requests<storepb::CreateEndpointRequest>("CreateEndpoint");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].endpoint().ShortDebugString(),
            R"(id: "ep-1" name: "web" description: "UI" owner_service_instance_id: "si-1" )"
            R"(supported_protocol_schemes: "http" supported_protocol_schemes: "https" tcp { port: 8080 } )"
            R"(device_id: "dev-1" service_instance_id: "si-1")");
  EXPECT_EQ(creates[1].endpoint().ShortDebugString(), R"(id: "ep-2" name: "dns" udp { port: 53 } device_id: "dev-1")");
  EXPECT_EQ(store_.endpoint("ep-old")->ShortDebugString(), R"(id: "ep-old" name: "kept as it is")");

  const auto updates = store_.requests<storepb::UpdateServiceInstanceRequest>("UpdateServiceInstance");
  ASSERT_EQ(updates.size(), 1u) << "si-2's URL did not change";
  const auto& sent = updates[0].service_instance();
  EXPECT_EQ(sent.dashboard_url(), "https://new");
  // The field survives when the record read from the Store is changed and sent back; a new record
  // filled from the known fields would lose it.
  const auto& unknown = sent.GetReflection()->GetUnknownFields(sent);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 99);
  EXPECT_EQ(unknown.field(0).varint(), 42u);
  EXPECT_THAT(capture_.linesWith("dashboard"),
              ElementsAre("level=debug msg=\"Updated service instance to update dashboard url\" "
                          "component=ReconfigGrpcServer\n"));

  // The endpoints reach the stored configuration in the store form.
  const auto stored = storedConfig(store_);
  ASSERT_EQ(stored.endpoints_size(), 3);
  // Here the owner stays as the lambda wrote it and no device id is set, unlike in the endpoint
  // created above.
  EXPECT_EQ(stored.endpoints(0).ShortDebugString(),
            R"(id: "ep-1" name: "web" description: "UI" owner_service_instance_id: "ignored" )"
            R"(supported_protocol_schemes: "http" supported_protocol_schemes: "https" tcp { port: 8080 })");
}

// Each injected failure hits the first call of its method, and the work goes on with the next
// record. FindEndpoint fails for ep-1, so the first CreateEndpoint belongs to ep-2. In the same
// way FindServiceInstance fails for si-1, and the first UpdateServiceInstance belongs to si-2.
// That gives four error lines, one for each record, and the call still succeeds.
TEST_F(RunLambdasTest, EndpointAndDashboardFailuresOnlyShowInTheLog) {
  store_.putDevice(device("dev-1"));
  storepb::ServiceInstance instance;
  instance.set_id("si-1");
  instance.add_device_ids("dev-1");
  store_.addServiceInstance(instance);
  storepb::ServiceInstance other;
  other.set_id("si-2");
  other.add_device_ids("dev-1");
  store_.addServiceInstance(other);
  reconfigLambda("rl-1", [](const std::string&) {
    // Neither instance has a URL in the Store, so both answers differ from the stored value and an
    // update is due for each.
    return LambdaAnswer{.eventJson = R"({"serviceInstances":[{"id":"si-1","dashboardUrl":"u"},
                                                             {"id":"si-2","dashboardUrl":"v"}],
                                         "endpoints":[{"id":"ep-1"},{"id":"ep-2"}]})"};
  });
  store_.failCalls("FindEndpoint", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 1, 1);
  store_.failCalls("CreateEndpoint", grpc::Status(grpc::StatusCode::INTERNAL, "full"), 1, 1);
  store_.failCalls("FindServiceInstance", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 1, 1);
  store_.failCalls("UpdateServiceInstance", grpc::Status(grpc::StatusCode::INTERNAL, "nope"), 1, 1);
  const Answer answer = reconfigure("dev-1");
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  EXPECT_TRUE(answer.response.device_was_reconfigured());
  EXPECT_THAT(failureLines(),
              ElementsAre("level=error msg=\"Failed storing endpoint published by device reconfig lambda\" "
                          "component=ReconfigGrpcServer error=\"UNAVAILABLE: down\"\n",
                          "level=error msg=\"Failed storing endpoint published by device reconfig lambda\" "
                          "component=ReconfigGrpcServer error=\"INTERNAL: full\"\n",
                          "level=error msg=\"Failed looking up service instance\" "
                          "component=ReconfigGrpcServer error=\"UNAVAILABLE: down\"\n",
                          "level=error msg=\"Failed updating service instance dashboard url\" "
                          "component=ReconfigGrpcServer error=\"INTERNAL: nope\"\n"));
}

}  // namespace
}  // namespace corvane::reconfig::testing
