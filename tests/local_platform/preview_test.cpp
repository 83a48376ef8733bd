// corvane-reconfig preview through the server on the local platform's peers:
// corvane-dev-store seeded with the example fleet and corvane-dev-lambda
// running its reconfiguration lambda. The preview shows every write a
// reconfiguration would make, and the Store's database is byte for byte what
// it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "testing/running_server.h"
#include "testing/dev_peer_port.h"
#include "lua_libs/lua_libs.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "util/md5.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::runProcess;

const std::string kFleet = std::string(SOURCE_DIR) + "/examples/fleet";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the directory with its contents.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files[entry.path().filename().string()] = readFile(entry.path());
  }
  return files;
}

std::string wouldUpload(const std::string& filename, const std::string& contents) {
  return "would upload file \"" + filename + "\" (MD5 " + util::hexDigits(util::md5Digest(contents)) + ", " +
         std::to_string(contents.size()) + " bytes)";
}

// A Store (and, on request, the Lambda service beside it) on a database of
// its own that outlives them.
class PreviewOnLocalPeers : public ::testing::Test {
 protected:
  PreviewOnLocalPeers() {
    std::filesystem::create_directories(dir_.file("db"));
    // Seeded once, then stopped: what a reconfiguration would change is in the database from here on.
    auto seeding = startStore({"--seed", kFleet + "/seed.json"});
    stop(*seeding);
  }

  std::unique_ptr<ChildProcess> startStore(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--port", "0", "--db", dir_.file("db/store.db")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto store = std::make_unique<ChildProcess>(DEV_STORE_BINARY, args);
    const auto port = devpeer::testing::waitForPort(*store);
    if (!port) throw std::runtime_error("the Store did not start: " + store->stderrSoFar());
    storeAddress_ = "127.0.0.1:" + std::to_string(*port);
    return store;
  }

  std::unique_ptr<ChildProcess> startLambda() {
    auto lambda = std::make_unique<ChildProcess>(DEV_LAMBDA_BINARY,
                                                 std::vector<std::string>{"--port", "0", "--store", storeAddress_});
    const auto port = devpeer::testing::waitForPort(*lambda);
    if (!port) throw std::runtime_error("the Lambda service did not start: " + lambda->stderrSoFar());
    lambdaAddress_ = "127.0.0.1:" + std::to_string(*port);
    return lambda;
  }

  static void stop(ChildProcess& process) {
    process.sendSignal(SIGINT);
    const auto result = process.wait();
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }

  // The server on the Store and the Lambda service, without Redis: a preview announces nothing.
  std::unique_ptr<testing::RunningServer> startServer() const {
    return std::make_unique<testing::RunningServer>(std::map<std::string, std::string>{
        {"STORE_URL", "http://" + storeAddress_}, {"LAMBDA_URL", "http://" + lambdaAddress_}, {"TZ", "UTC"}});
  }

  testing::ProcessResult preview(const testing::RunningServer& server, const std::string& deviceId, bool json) const {
    std::vector<std::string> args = {"--server", server.address(), "preview", deviceId};
    if (json) args.push_back("--json");
    return runProcess(CLI_BINARY, args, {}, 60s);
  }

  testing::TempDir dir_;
  std::string storeAddress_;
  std::string lambdaAddress_;
};

TEST_F(PreviewOnLocalPeers, ShowsTheWritesAReconfigurationWouldMakeAndMakesNone) {
  const auto before = snapshot(dir_.file("db"));
  auto store = startStore();
  auto lambda = startLambda();
  auto server = startServer();

  const auto json = preview(*server, "dev-kitchen-pi", true);
  const auto text = preview(*server, "dev-kitchen-pi", false);
  const auto unknown = preview(*server, "dev-attic-pi", false);
  server.reset();
  stop(*lambda);
  stop(*store);

  // The kitchen pi has no configuration yet. Its reconfiguration would keep
  // the embedded modules and its lambdas' scripts as files, and write back
  // what the reconfiguration lambda published for its Grafana instance.
  const std::vector<std::string> writes = {
      wouldUpload("inspect.lua", std::string(lua_libs::inspectLua())),
      wouldUpload("redis.lua", std::string(lua_libs::redisLua())),
      wouldUpload("log-boot.lambda.lua", readFile(kFleet + "/lambdas/log-boot.lua")),
      wouldUpload("publish-temperature.lambda.lua", readFile(kFleet + "/lambdas/publish-temperature.lua")),
      wouldUpload("every minute.lambdaTriggerType.lua", readFile(kFleet + "/lambdas/every-minute-trigger.lua")),
      "would create endpoint \"ep-si-grafana-kitchen-dashboard\" (\"dashboard\")",
      "would set dashboard URL of service instance \"si-grafana-kitchen\" to \"http://dev-kitchen-pi.local:3000/\""};

  ASSERT_EQ(json.exitCode, 1) << json.err;
  const auto report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report["deviceId"], "dev-kitchen-pi");
  EXPECT_EQ(report["currentConfigId"], nullptr);
  EXPECT_EQ(report["wouldChange"], true);
  EXPECT_EQ(report["storeWrites"], writes);
  EXPECT_EQ(json.err, "");

  ASSERT_EQ(text.exitCode, 1) << text.err;
  EXPECT_EQ(text.out.substr(0, text.out.find('\n') + 1),
            "Device dev-kitchen-pi has no configuration yet; it would get this one:\n");
  std::string writesSection = "Store writes it would make:\n";
  for (const auto& write : writes) writesSection += "  " + write + "\n";
  ASSERT_GE(text.out.size(), writesSection.size());
  EXPECT_EQ(text.out.substr(text.out.size() - writesSection.size()), writesSection);

  EXPECT_EQ(unknown.exitCode, 3);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Error: NOT_FOUND: device dev-attic-pi not found\n");

  // Nothing was written: the Store's database files are byte for byte what they were.
  EXPECT_TRUE(snapshot(dir_.file("db")) == before) << "the Store's database changed";
}

}  // namespace
}  // namespace corvane
