// The Lambda service on loopback, finding its lambdas in a Store served on
// loopback as well.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "dev_lambda/tests/lambda_service_on_loopback.h"

namespace corvane::devlambda {
namespace {

namespace lambdapb = corvane::lambda::v1;
namespace storepb = corvane::store::v1;

// deviceId lies beside config, not in it: "edit" reads it to build dashboardUrl but returns config
// alone, so kEdited has no deviceId.
constexpr const char* kEvent =
    R"({"config":{"id":"","agentId":"agent-1","serviceInstances":[{"id":"si-1","serviceId":"svc","planId":"",)"
    R"("metadata":{}}],"tags":[]},"deviceId":"dev-1"})";

// The answer of the "edit" lambda to kEvent.
constexpr const char* kEdited =
    R"({"id":"","agentId":"agent-1","subscriptions":[],"fileIds":[],"serviceInstances":[{"id":"si-1",)"
    R"("serviceId":"svc","planId":"","metadata":{},"dashboardUrl":"http://dev-1/"}],"bundles":[],)"
    R"("systemdServices":[],"lambdas":[],"tags":["edited"],"lambdaTriggerTypes":[],"aptKeyFileIds":[],)"
    R"("aptSources":[],"fileInfos":[],"luaModules":[],"endpoints":[]})";

// Limits under which the looping and hoarding lambdas end quickly.
SandboxLimits smallLimits() {
  // The failure messages below spell these numbers out: 4 * 1024 * 1024 gives the 4194304 bytes,
  // and 1'000'000 the instruction budget. The wall clock is long on purpose, so that "loop" runs
  // out of instructions before it runs out of time.
  SandboxLimits limits;
  limits.memoryBytes = 4u * 1024u * 1024u;
  limits.instructions = 1'000'000;
  limits.wallClock = std::chrono::seconds(60);
  return limits;
}

// GoogleTest builds a new fixture for each test, so store calls and log lines are counted from
// zero in each.
class DevLambdaServiceTest : public ::testing::Test {
 protected:
  std::pair<grpc::Status, lambdapb::RunLambdaResponse> runLambda(const std::string& id,
                                                                 const std::string& eventJson = kEvent) {
    return lambda_.run(id, eventJson);
  }

  // Must stay above store_ and logs_, which are initialized from it.
  testing::LambdaServiceOnLoopback lambda_{
      {
          {"edit",
           "function handler(event)\n"
           "  local config = event.config\n"
           "  config.serviceInstances[1].dashboardUrl = 'http://' .. event.deviceId .. '/'\n"
           "  config.tags = { 'edited' }\n"
           "  return config\n"
           "end\n"},
          {"unchanged", "function handler(event) print('seen', event.deviceId) end"},
          {"boom", "function handler(event) error('boom', 0) end"},
          {"loop", "function handler(event) while true do end end"},
          {"hog", "function handler(event) local t = {} while true do t[#t + 1] = {} end end"},
          {"empty", ""},
      },
      smallLimits()};
  fakes::FakeStore& store_ = lambda_.store();
  corvane::testing::LogCapture& logs_ = lambda_.logs();
};

TEST_F(DevLambdaServiceTest, RunsTheHandlerOfTheStoredScript) {
  const auto [status, response] = runLambda("edit");
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_TRUE(response.has_event_json());
  EXPECT_EQ(response.event_json(), kEdited);
  EXPECT_FALSE(response.has_event_data());

  // One Store lookup of every lambda, carrying the call's deadline.
  const auto requests = store_.requests<storepb::FindLambdasRequest>("FindLambdas");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has_filter());
  // calls() is checked next to the FindLambdas requests so that a call to another Store method
  // would be noticed too.
  ASSERT_EQ(store_.calls().size(), 1u);
  EXPECT_TRUE(store_.calls()[0].deadline.has_value());
  EXPECT_EQ(logs_.linesWith("msg=\"Ran lambda\""),
            std::vector<std::string>{"level=info msg=\"Ran lambda\" changed=true component=dev-lambda lambda=edit\n"});
}

TEST_F(DevLambdaServiceTest, NilGivesAnEmptyAnswerAndPrintsAreLogged) {
  // The handler has no return statement, which must leave event_json unset, not set to an empty
  // text. Its print call has two arguments, joined by a tab that the log writes as \t.
  const auto [status, response] = runLambda("unchanged");
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(response.has_event_json());
  EXPECT_EQ(logs_.linesWith("Lambda printed"),
            std::vector<std::string>{
                "level=info msg=\"Lambda printed\" component=dev-lambda lambda=unchanged text=\"seen\\tdev-1\"\n"});
  grpc::ClientContext context;
  lambdapb::NoopResponse noop;
  EXPECT_TRUE(lambda_.stub().Noop(&context, lambdapb::NoopRequest(), &noop).ok());
}

TEST_F(DevLambdaServiceTest, FailuresGiveTheirStatusAndTheServiceGoesOn) {
  struct Case {
    std::string lambdaId;
    std::string eventJson;
    grpc::StatusCode code;
    std::string message;
  };
  // "boom" raises its error with level 0, so Lua adds no position and the message starts with the
  // bare text; the traceback follows from the message handler. "hog" ends on memory only because a
  // million instructions are enough to fill 4 MiB with tables: raising the memory limit alone
  // could turn its result into the instruction error. The last three cases have bad input, not a
  // failing script.
  const std::vector<Case> cases = {
      {"boom", kEvent, grpc::StatusCode::INVALID_ARGUMENT,
       "lambda handler failed: boom\nstack traceback:\n\t[C]: in function 'error'\n\tlambda boom:1: in function "
       "'handler'"},
      {"loop", kEvent, grpc::StatusCode::RESOURCE_EXHAUSTED, "lambda exceeded its budget of 1000000 instructions"},
      {"hog", kEvent, grpc::StatusCode::RESOURCE_EXHAUSTED, "lambda exceeded its memory budget of 4194304 bytes"},
      {"nope", kEvent, grpc::StatusCode::NOT_FOUND, "lambda nope not found in the Store"},
      {"empty", kEvent, grpc::StatusCode::FAILED_PRECONDITION, "lambda empty has no script"},
      {"", kEvent, grpc::StatusCode::INVALID_ARGUMENT, "lambda_id is empty"},
      {"edit", "", grpc::StatusCode::INVALID_ARGUMENT, "event_json is empty"},
      {"edit", "{\"config\":", grpc::StatusCode::INVALID_ARGUMENT, "event_json is not JSON"},
  };
  for (const auto& c : cases) {
    // "edit" occurs twice in the table, so the id alone would not tell which case failed.
    SCOPED_TRACE(c.lambdaId + " " + c.message);
    const auto [status, response] = runLambda(c.lambdaId, c.eventJson);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_FALSE(response.has_event_json());

    // A good run after each failure shows that nothing of the failed one, such as a spent budget,
    // carries over to the next.
    const auto [after, answer] = runLambda("edit");
    ASSERT_TRUE(after.ok()) << after.error_message();
    EXPECT_EQ(answer.event_json(), kEdited);
  }
  // Each of the eight cases must log one failure, including those where no script ran; the "edit"
  // runs in between must add none.
  EXPECT_EQ(logs_.linesWith("msg=\"Failed running lambda\"").size(), cases.size());
}

TEST_F(DevLambdaServiceTest, AStoreFailureKeepsItsCode) {
  // The Store's code must pass through unchanged, while its message gets a prefix naming the
  // lambda. The second run then succeeds, so a failed lookup must not be remembered.
  store_.failCalls("FindLambdas", grpc::Status(grpc::StatusCode::UNAVAILABLE, "store down"), 1, 1);
  const auto [status, response] = runLambda("edit");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "looking up lambda edit in the Store: store down");
  const auto [after, answer] = runLambda("edit");
  EXPECT_TRUE(after.ok()) << after.error_message();
}

}  // namespace
}  // namespace corvane::devlambda
