// The README's run command end to end: scripts/run starts redis-server, the
// development Store with a seed, the Lua lambda runner and the server (the
// binaries of this build), reconfigures one device and keeps running; the
// tests then drive the stack with corvane-reconfig as a person would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using testing::ChildProcess;
using testing::ProcessResult;

const std::chrono::seconds kStackStart(180);

// The lines a command printed itself, without the prefixed log lines of the
// processes it started ("store | ...").
std::vector<std::string> ownLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  static const std::regex logLine("^(redis|store|lambda|server) \\| .*");
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, logLine)) lines.push_back(line);
  }
  return lines;
}

bool listening(int port) {
  return testing::runProcess("bash", {"-c", "(exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + ") 2>/dev/null"})
             .exitCode == 0;
}

// scripts/run with the binaries of this build and its state in a fresh folder.
class Stack {
 public:
  explicit Stack(const testing::TempDir& dir, std::map<std::string, std::string> env = {}) {
    env["CORVANE_BIN_DIR"] = BIN_DIR;
    env["CORVANE_RUN_DIR"] = dir.file("run");
    process_ = std::make_unique<ChildProcess>(RUN_SCRIPT, std::vector<std::string>{}, env);
    if (!process_->waitForStdout("   Ctrl-C stops everything.\n", kStackStart)) {
      throw std::runtime_error("the stack did not start:\n" + process_->stdoutSoFar() + process_->stderrSoFar());
    }
    std::smatch match;
    const std::string out = process_->stdoutSoFar();
    if (!std::regex_search(out, match,
                           std::regex("== Stack running: server 127\\.0\\.0\\.1:(\\d+), Store :(\\d+), "
                                      "Lambda :(\\d+), Redis :(\\d+)"))) {
      throw std::runtime_error("no ports in:\n" + out);
    }
    for (int i = 0; i < 4; ++i) ports_.push_back(std::stoi(match[i + 1]));
  }
  ~Stack() {
    if (!stopped_) stop();
  }

  int serverPort() const { return ports_[0]; }
  int redisPort() const { return ports_[3]; }
  const std::vector<int>& ports() const { return ports_; }
  std::string redisUrl() const { return "redis://127.0.0.1:" + std::to_string(redisPort()); }
  std::vector<std::string> ownLines() const { return corvane::ownLines(process_->stdoutSoFar()); }

  // corvane-reconfig against this stack's server and Redis.
  std::vector<std::string> cli(std::vector<std::string> args) const {
    std::vector<std::string> all = {"--server", "127.0.0.1:" + std::to_string(serverPort()), "--redis", redisUrl()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  ProcessResult run(std::vector<std::string> args) const {
    return testing::runProcess(CLI_BINARY, cli(std::move(args)), {}, std::chrono::seconds(120));
  }

  // Ctrl-C: the script stops every process it started.
  ProcessResult stop() {
    stopped_ = true;
    process_->sendSignal(SIGINT);
    return process_->wait(std::chrono::seconds(60));
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::vector<int> ports_;
  bool stopped_ = false;
};

// A watcher of one device's channel, subscribed when constructed.
class Watch {
 public:
  Watch(const Stack& stack, const std::string& device)
      : process_(CLI_BINARY, stack.cli({"--count", "1", "watch", device})) {
    if (!process_.waitForStderr("Watching d:tunnelOutbox:" + device, std::chrono::seconds(30))) {
      throw std::runtime_error("watch did not subscribe: " + process_.stderrSoFar());
    }
  }
  // What it printed for the first message, once that came.
  ProcessResult first() { return process_.wait(std::chrono::seconds(30)); }

 private:
  ChildProcess process_;
};

TEST(LocalPlatform, TheRunCommandReconfiguresADeviceAnnouncesItAndStopsEverything) {
  testing::TempDir dir;
  Stack stack(dir);
  EXPECT_THAT(stack.ownLines(),
              ::testing::ElementsAre(
                  "== Reconfiguring dev-kitchen-pi",
                  R"(answer: {"deviceWasReconfigured":true,"deviceConfigId":"config-1"})",
                  R"(announced on d:tunnelOutbox:dev-kitchen-pi: {"configChangedEvent":{"configId":"config-1"}})",
                  "stored configuration: config-1", "applied by the agent of dev-kitchen-pi: config-1",
                  ::testing::StartsWith("== Stack running: server 127.0.0.1:"),
                  ::testing::StartsWith("   try: "), ::testing::StartsWith("        "),
                  ::testing::StartsWith("        "), "   Ctrl-C stops everything."));

  {  // The suggested commands work as printed, each with no other flag or variable.
    const std::vector<std::string> lines = stack.ownLines();
    const auto suggested = [&lines](std::size_t index) {
      std::string line = lines.at(index);
      if (line.starts_with("   try: ")) line = line.substr(8);
      line = line.substr(0, line.find(" #"));  // the comment after it
      std::vector<std::string> words;
      std::istringstream in(line);
      for (std::string word; in >> word;) words.push_back(word);
      return words;
    };
    const std::vector<std::string> preview = suggested(6);
    ASSERT_GE(preview.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(preview.end() - 2, preview.end()),
                ::testing::ElementsAre("preview", "dev-garage-pi"));
    const ProcessResult previewed =
        testing::runProcess(preview[0], std::vector<std::string>(preview.begin() + 1, preview.end()), {},
                            std::chrono::seconds(60));
    EXPECT_EQ(previewed.exitCode, 1) << previewed.err;
    EXPECT_THAT(previewed.out, ::testing::StartsWith("Device dev-garage-pi has no configuration yet; it would get "
                                                     "this one:\n"));
    EXPECT_EQ(suggested(7).back(), "dev-garage-pi");
    std::vector<std::string> watch = suggested(8);
    ASSERT_GE(watch.size(), 3u);
    EXPECT_EQ(watch[watch.size() - 2], "watch");
    watch.insert(watch.begin() + 1, {"--count", "1"});
    ChildProcess watcher(watch[0], std::vector<std::string>(watch.begin() + 1, watch.end()));
    ASSERT_TRUE(watcher.waitForStderr("Watching d:tunnelOutbox:dev-garage-pi", std::chrono::seconds(30)))
        << watcher.stderrSoFar();
    const ProcessResult marker = testing::runProcess(
        "redis-cli", {"-p", std::to_string(stack.redisPort()), "PUBLISH", "d:tunnelOutbox:dev-garage-pi", "hello"});
    ASSERT_EQ(marker.exitCode, 0) << marker.err;
    EXPECT_EQ(watcher.wait(std::chrono::seconds(30)).out, "hello\n");
  }

  {  // Unchanged since: nothing is published. The first message the watcher gets is our own marker.
    Watch watch(stack, "dev-kitchen-pi");
    const ProcessResult again = stack.run({"reconfigure", "dev-kitchen-pi"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "{\"deviceWasReconfigured\":false,\"deviceConfigId\":\"\"}\n");
    const ProcessResult marker = testing::runProcess(
        "redis-cli", {"-p", std::to_string(stack.redisPort()), "PUBLISH", "d:tunnelOutbox:dev-kitchen-pi", "marker"});
    ASSERT_EQ(marker.exitCode, 0) << marker.err;
    EXPECT_EQ(watch.first().out, "marker\n");
  }
  {  // A device without chassis or hat, announced on its own channel.
    Watch watch(stack, "dev-garage-pi");
    const ProcessResult garage = stack.run({"reconfigure", "dev-garage-pi"});
    EXPECT_EQ(garage.exitCode, 0) << garage.err;
    EXPECT_EQ(garage.out, "{\"deviceWasReconfigured\":true,\"deviceConfigId\":\"config-2\"}\n");
    EXPECT_EQ(watch.first().out, "{\"configChangedEvent\":{\"configId\":\"config-2\"}}\n");
  }
  const ProcessResult unknown = stack.run({"reconfigure", "dev-nowhere"});
  EXPECT_EQ(unknown.exitCode, 5);
  EXPECT_EQ(unknown.err, "Error: NOT_FOUND: device dev-nowhere not found\n");

  const ProcessResult stopped = stack.stop();
  EXPECT_EQ(stopped.signal, std::nullopt);
  EXPECT_EQ(stopped.exitCode, 130);
  EXPECT_THAT(stopped.err, HasSubstr("msg=\"Shutting down\""));
  for (int port : stack.ports()) EXPECT_FALSE(listening(port)) << "port " << port << " is still served";
}

TEST(LocalPlatform, AStartedStoreKeepsItsStateSoTheNextStartAnnouncesNothing) {
  testing::TempDir dir;
  { Stack first(dir); }
  Stack second(dir);
  EXPECT_THAT(second.ownLines(),
              ::testing::IsSupersetOf({"== Reconfiguring dev-kitchen-pi",
                                       R"(answer: {"deviceWasReconfigured":false,"deviceConfigId":""})",
                                       "the configuration is unchanged since the last reconfiguration: nothing "
                                       "announced"}));
}

// A reconfiguration lambda that fails in every way a script can, chosen by device.
constexpr const char* kMisbehavingSeed = R"json({
  "devices": [{"id": "dev-ok", "agentId": "agent-ok"}, {"id": "dev-error", "agentId": "agent-error"},
              {"id": "dev-loop", "agentId": "agent-loop"}, {"id": "dev-alloc", "agentId": "agent-alloc"}],
  "subscriptions": [{"id": "c1l3s8en8s3p9tqkiotg", "metricFamilyRegex": "^node_"}],
  "lambdaTriggerTypes": [{"id": "ckqn07r7mmqir09pnqk0", "name": "device reconfiguration"}],
  "lambdas": [{"id": "lambda-misbehaving", "triggerTypeId": "ckqn07r7mmqir09pnqk0", "runAt": {"controlPlane": true},
               "script": "function handler(event)\n  local id = event.deviceId\n  if id == 'dev-error' then error('no dashboard for ' .. id) end\n  if id == 'dev-loop' then while true do end end\n  if id == 'dev-alloc' then local t = {} while true do t[#t + 1] = string.rep(id, 256) end end\nend\n"}]
})json";

TEST(LocalPlatform, LambdasThatFailLoopOrExhaustMemoryGetClearStatusesAndTheRunnerCarriesOn) {
  testing::TempDir dir;
  const std::string seed = dir.write("seed.json", kMisbehavingSeed);
  Stack stack(dir, {{"CORVANE_RUN_SEED", seed},
                    {"CORVANE_RUN_DEVICE", "dev-ok"},
                    // Budgets small enough to be hit at once, and a wall-clock limit that is never the first.
                    {"CORVANE_DEV_LAMBDA_INSTRUCTIONS_MILLIONS", "5"},
                    {"CORVANE_DEV_LAMBDA_MEMORY_MIB", "16"},
                    {"CORVANE_DEV_LAMBDA_TIMEOUT_SECONDS", "100"}});
  EXPECT_THAT(stack.ownLines(), ::testing::Contains(R"(answer: {"deviceWasReconfigured":true,"deviceConfigId":"config-1"})"));

  const struct {
    std::string device;
    int exitCode;
    std::string err;  // the start of the error line
  } cases[] = {
      {"dev-error", 3,
       "Error: INVALID_ARGUMENT: lambda handler failed: lambda lambda-misbehaving:3: no dashboard for dev-error"},
      {"dev-loop", 8, "Error: RESOURCE_EXHAUSTED: lambda exceeded its budget of 5000000 instructions"},
      {"dev-alloc", 8, "Error: RESOURCE_EXHAUSTED: lambda exceeded its memory budget of 16777216 bytes"},
  };
  for (const auto& c : cases) {
    const ProcessResult result = stack.run({"reconfigure", c.device});
    EXPECT_EQ(result.exitCode, c.exitCode) << c.device << ": " << result.err;
    EXPECT_THAT(result.err, ::testing::StartsWith(c.err)) << c.device;
    EXPECT_EQ(result.out, "") << c.device;
  }
  // The runner is unharmed: the well-behaved device is found unchanged (the stack applied config-1 at start).
  const ProcessResult ok = stack.run({"reconfigure", "dev-ok"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"deviceWasReconfigured\":false,\"deviceConfigId\":\"\"}\n");
}

}  // namespace
}  // namespace corvane
