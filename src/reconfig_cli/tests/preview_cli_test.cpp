// corvane-reconfig preview and rollout --preview through the server's Fleet
// service on loopback, itself on the fake Store and Lambda service: the
// report, its JSON, and the exit statuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "fleet/fleet_grpc_server.h"
#include "testing/preview_fleet.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/loopback.h"

namespace corvane::reconfigcli {
namespace {

using namespace std::chrono_literals;
using corvane::testing::runProcess;
using preview::testing::kSubscriptionId;
namespace storepb = corvane::store::v1;
namespace lambdapb = corvane::lambda::v1;

class PreviewCommand : public ::testing::Test, protected preview::testing::PreviewFleet {
 protected:
  // d-1 on the configuration it would get, as after a reconfiguration its agent applied.
  std::string onItsConfiguration() { return reconfigureForReal(log_.logger()); }

  corvane::testing::ProcessResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--server", server_.address()});
    return runProcess(CLI_BINARY, args, {}, 60s);
  }

  corvane::testing::LogCapture log_;
  fleet::FleetGrpcServer fleet_{CallContext::background(), storepb::Store::NewStub(peers_.channel()),
                                lambdapb::Lambda::NewStub(peers_.channel()), log_.logger()};
  fakes::LoopbackServer server_{{&fleet_}};
};

TEST_F(PreviewCommand, ReportsWhatWouldChangeAndExitsWithWhetherItWould) {
  const std::string configId = onItsConfiguration();
  const auto writesBefore = writesTheStoreSaw();

  const auto same = run({"preview", "d-1"});
  EXPECT_EQ(same.exitCode, 0) << same.err;
  EXPECT_EQ(same.out, "Device d-1: nothing would change (it stays on configuration " + configId + ")\n");
  EXPECT_EQ(same.err, "");

  store_.putSubscription(subscription(15000));
  const auto changed = run({"preview", "d-1"});
  EXPECT_EQ(changed.exitCode, 1) << changed.err;
  EXPECT_EQ(changed.out, "Device d-1: would change from configuration " + configId + ":\n~ subscriptions[" +
                             kSubscriptionId + "].captureIntervalMs: 60000 → 15000\n");

  const auto json = run({"preview", "d-1", "--json"});
  EXPECT_EQ(json.exitCode, 1) << json.err;
  EXPECT_EQ(json.out, R"({"deviceId":"d-1","currentConfigId":")" + configId +
                          R"(","wouldChange":true,"changes":[{"after":15000,"before":60000,"op":"change","path":"subscriptions[)" +
                          kSubscriptionId + R"(].captureIntervalMs"}],"storeWrites":[]})" + "\n");

  EXPECT_EQ(writesTheStoreSaw(), writesBefore);
}

// On a terminal (made here by script(1)) the change is coloured, unless
// NO_COLOR or TERM=dumb says not to.
TEST_F(PreviewCommand, ColoursTheReportOnATerminalOnly) {
  onItsConfiguration();
  store_.putSubscription(subscription(15000));
  const std::string change = std::string("~ subscriptions[") + kSubscriptionId + "].captureIntervalMs: 60000 → 15000";
  const std::string command = std::string(CLI_BINARY) + " --server " + server_.address() + " preview d-1";
  struct Case {
    std::map<std::string, std::string> env;
    bool coloured;
  };
  const Case cases[] = {
      {{{"TERM", "xterm"}}, true},
      {{{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {{{"TERM", "dumb"}}, false},
  };
  for (const Case& c : cases) {
    const auto result = runProcess("/usr/bin/script", {"-qec", command, "/dev/null"}, c.env, 60s);
    EXPECT_EQ(result.exitCode, 1) << result.out;
    const std::string expected = c.coloured ? "\x1b[33m" + change + "\x1b[0m\r\n" : change + "\r\n";
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
  }
}

// Only the error: the usage text follows command-line mistakes alone.
TEST_F(PreviewCommand, AFailedPreviewSaysWhyWithStatus3) {
  const corvane::testing::RefusingPort refusing;
  lambda_.setHandler("l-publish", [](const std::string&) {
    return fakes::LambdaAnswer{grpc::Status(grpc::StatusCode::INTERNAL, "line 3: boom\x1b[2J"), std::nullopt};
  });
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string errorStart;
  };
  const Case cases[] = {
      {"unknown device", {"preview", "d-404"}, "Error: NOT_FOUND: device d-404 not found\n"},
      {"lambda failed", {"preview", "d-1"}, "Error: INTERNAL: line 3: boom\\u001b[2J\n"},
      {"server unreachable", {"--server", refusing.address(), "preview", "d-1"}, "Error: UNAVAILABLE: "},
  };
  for (const Case& c : cases) {
    const auto result = run(c.args);
    EXPECT_EQ(result.exitCode, 3) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err.substr(0, c.errorStart.size()), c.errorStart) << c.name << ": " << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << c.name << ": one line: " << result.err;
  }
}

// Without --server the preview goes where the other commands go: 127.0.0.1
// at $PORT, as scripts/run and the server itself read it.
TEST_F(PreviewCommand, FindsTheServerAtPortLikeTheOtherCommands) {
  const auto result = runProcess(CLI_BINARY, {"preview", "d-1"}, {{"PORT", std::to_string(server_.port())}}, 60s);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.out.substr(0, 50), "Device d-1 has no configuration yet; it would get ");
}

// The Store writes are shortened like the changes (120 bytes), with their
// control characters escaped; the JSON form keeps what the server answered.
TEST_F(PreviewCommand, StoreWritesAreShortenedAndEscapedLikeTheChanges) {
  const std::string longUrl = "http://d-1/\x1b]0;owned\x07" + std::string(300, 'x');
  lambda_.setHandler("l-publish", [longUrl](const std::string& eventJson) {
    nlohmann::json config = nlohmann::json::parse(eventJson)["config"];
    config["serviceInstances"][0]["dashboardUrl"] = longUrl;
    return fakes::LambdaAnswer{grpc::Status::OK, config.dump()};
  });
  const auto text = run({"preview", "d-1"});
  EXPECT_EQ(text.exitCode, 1) << text.err;
  // As the server answers it: quoted, its control characters escaped.
  const std::string summary = "would set dashboard URL of service instance \"si-1\" to \"http://d-1/\\u001b]0;owned\\u0007" +
                              std::string(300, 'x') + "\"";
  const std::string line = "  " + summary.substr(0, 117) + "…\n";  // 120 bytes in all
  EXPECT_NE(text.out.find("Store writes it would make:\n"), std::string::npos) << text.out;
  EXPECT_TRUE(text.out.ends_with(line)) << text.out;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);

  const auto json = run({"preview", "d-1", "--json"});
  EXPECT_EQ(json.exitCode, 1) << json.err;
  const auto writes = nlohmann::json::parse(json.out)["storeWrites"];
  ASSERT_EQ(writes.size(), 2u);  // the lambda's script, then the dashboard URL
  EXPECT_EQ(writes[1], summary);
}

// What the server's answer cut or left out is said so: in the JSON with
// "cut" and the counts, in the text after the lines.
TEST_F(PreviewCommand, SaysWhatTheServersAnswerCut) {
  const std::string huge(5000, 'y');
  lambda_.setHandler("l-publish", [huge](const std::string& eventJson) {
    nlohmann::json config = nlohmann::json::parse(eventJson)["config"];
    config["serviceInstances"][0]["dashboardUrl"] = "http://d-1/" + huge;
    return fakes::LambdaAnswer{grpc::Status::OK, config.dump()};
  });
  const auto json = run({"preview", "d-1", "--json"});
  EXPECT_EQ(json.exitCode, 1) << json.err;
  nlohmann::json instance;
  const nlohmann::json report = nlohmann::json::parse(json.out);
  for (const auto& change : report["changes"]) {
    if (change["path"] == "serviceInstances[si-1]") instance = change;
  }
  EXPECT_EQ(instance, (nlohmann::json{{"op", "add"}, {"path", "serviceInstances[si-1]"}, {"cut", true}}));
}

// rollout --preview: one line per device with its changes, the devices that
// would change counted, and status 1 when some would.
TEST_F(PreviewCommand, ARolloutPreviewsEveryDeviceAndCountsThoseThatWouldChange) {
  const std::string configId = onItsConfiguration();
  storepb::Device other = device();
  other.set_id("d-2");
  other.set_agent_id("agent-2");
  store_.putDevice(other);  // no configuration yet
  const auto writesBefore = writesTheStoreSaw();

  const auto result = run({"rollout", "--preview", "--json", "d-1", "d-2", "d-404", "d-1"});
  EXPECT_EQ(result.exitCode, 3) << result.err;  // d-404 failed
  std::vector<nlohmann::json> lines;
  for (std::size_t at = 0, end; (end = result.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(nlohmann::json::parse(result.out.substr(at, end - at)));
  }
  ASSERT_EQ(lines.size(), 3u) << result.out;
  std::map<std::string, nlohmann::json> byDevice;
  for (const auto& line : lines) byDevice[line["deviceId"]] = line;
  EXPECT_EQ(byDevice["d-1"]["outcome"], "no-change");
  EXPECT_EQ(byDevice["d-1"]["currentConfigId"], configId);
  EXPECT_EQ(byDevice["d-1"]["changes"], nlohmann::json::array());
  EXPECT_EQ(byDevice["d-2"]["outcome"], "would-change");
  EXPECT_EQ(byDevice["d-2"]["currentConfigId"], nullptr);
  EXPECT_EQ(byDevice["d-2"]["storeWrites"], nlohmann::json::array());  // d-1's reconfiguration made them all
  EXPECT_EQ(byDevice["d-404"]["outcome"], "failed");
  EXPECT_EQ(byDevice["d-404"]["code"], "NOT_FOUND");
  EXPECT_EQ(writesTheStoreSaw(), writesBefore);

  const auto onlyUnchanged = run({"rollout", "--preview", "d-1"});
  EXPECT_EQ(onlyUnchanged.exitCode, 0) << onlyUnchanged.err;
  const auto someChange = run({"rollout", "--preview", "d-1", "d-2"});
  EXPECT_EQ(someChange.exitCode, 1) << someChange.err;
}

}  // namespace
}  // namespace corvane::reconfigcli
