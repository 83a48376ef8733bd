// The corvane-dev-lambda program beside a corvane-dev-store program: a
// lambda seeded from a script file runs through both processes.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <csignal>

#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "testing/dev_peer_port.h"
#include "testing/child_process.h"

namespace corvane::devlambda {
namespace {

namespace lambdapb = corvane::lambda::v1;
using corvane::testing::ChildProcess;
using devpeer::testing::TempDir;

// Covers the whole path from seed file to answer. The store must be up first, since its port goes
// into the lambda program's --store. Both get port 0, so a free port is picked for each and read
// back with waitForPort before anyone connects.
TEST(DevLambdaBinary, RunsASeededLambdaFromTheDevelopmentStore) {
  TempDir dir;
  // The seed's scriptFile repeats this path relative to the directory, so a change to one name
  // needs the same change in the other.
  dir.write("handlers/publish.lua",
            "local inspect = require('inspect')\n"
            "function handler(event)\n"
            "  print(inspect(event.deviceId))\n"
            "  event.config.endpoints = { { id = 'ep-1', name = 'api', udp = { port = 5353 } } }\n"
            "  return event.config\n"
            "end\n");
  const std::string seed = dir.write(
      "seed.json", R"({"lambdas": [{"id": "publish", "triggerTypeId": "tt", "scriptFile": "handlers/publish.lua"}]})");

  ChildProcess store(DEV_STORE_BINARY, {"--port", "0", "--db", dir.file("store.db"), "--seed", seed});
  const auto storePort = devpeer::testing::waitForPort(store);
  ASSERT_TRUE(storePort.has_value()) << store.stderrSoFar();
  // The extra path on the URL must not matter: the run below still has to reach the store.
  ChildProcess lambda(DEV_LAMBDA_BINARY,
                      {"--port", "0", "--store", "http://127.0.0.1:" + std::to_string(*storePort) + "/ignored"});
  const auto lambdaPort = devpeer::testing::waitForPort(lambda);
  ASSERT_TRUE(lambdaPort.has_value()) << lambda.stderrSoFar();

  auto stub = lambdapb::Lambda::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(*lambdaPort), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  // Bounds the call, so a hung run fails the test rather than blocking it.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));
  lambdapb::RunLambdaRequest request;
  request.set_lambda_id("publish");
  request.set_event_json(R"({"config":{"agentId":"agent-9"},"deviceId":"dev-9"})");
  lambdapb::RunLambdaResponse response;
  const auto status = stub->RunLambda(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << lambda.stderrSoFar();
  // The script sets only endpoints, yet the lists it never touched come back as empty arrays and
  // id as an empty string. The handler's table is therefore not echoed as it stands, and a new
  // field in the config may change this text.
  EXPECT_EQ(response.event_json(),
            R"({"id":"","agentId":"agent-9","subscriptions":[],"fileIds":[],"serviceInstances":[],"bundles":[],)"
            R"("systemdServices":[],"lambdas":[],"tags":[],"lambdaTriggerTypes":[],"aptKeyFileIds":[],"aptSources":[],)"
            R"("fileInfos":[],"luaModules":[],"endpoints":[{"id":"ep-1","name":"api","udp":{"port":5353},)"
            R"("supportedProtocolSchemes":[]}]})");

  lambda.sendSignal(SIGTERM);
  const auto lambdaResult = lambda.wait();
  EXPECT_EQ(lambdaResult.exitCode, 0);
  EXPECT_EQ(lambdaResult.out, "listening on 127.0.0.1:" + std::to_string(*lambdaPort) + "\n");
  // The value is quoted twice: inspect turns dev-9 into "dev-9", and the log escapes those quotes
  // inside its own text="..." field.
  EXPECT_NE(lambdaResult.err.find("msg=\"Lambda printed\" component=dev-lambda lambda=publish text=\"\\\"dev-9\\\"\""),
            std::string::npos)
      << lambdaResult.err;
  // The store is stopped last and with SIGINT, the lambda program with SIGTERM, so between them
  // both signals must lead to exit code 0.
  store.sendSignal(SIGINT);
  EXPECT_EQ(store.wait().exitCode, 0);
}

TEST(DevLambdaBinary, CommandLine) {
  const auto help = corvane::testing::runProcess(DEV_LAMBDA_BINARY, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* text : {"Usage:\n  corvane-dev-lambda [flags]\n", "--store string", "(default 127.0.0.1:3001)",
                           "--memory-mib uint16", "--instructions-millions uint16", "--timeout-seconds uint16",
                           "CORVANE_DEV_LAMBDA_PORT for --port"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\nin:\n" << help.out;
  }
  // Nothing stands between the second and third slash, so the host is empty. The program must end
  // by itself with 1, and its whole error output is compared, while the help above is only
  // searched for fragments.
  const auto noHost = corvane::testing::runProcess(DEV_LAMBDA_BINARY, {"--port", "0", "--store", "http:///path"});
  EXPECT_EQ(noHost.exitCode, 1);
  EXPECT_EQ(noHost.err, "corvane-dev-lambda: --store: the URL http:///path names no host\n");
}

}  // namespace
}  // namespace corvane::devlambda
