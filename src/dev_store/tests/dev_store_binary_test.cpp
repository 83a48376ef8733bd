// The corvane-dev-store program: its command line, what it prints, and that
// its records outlive the process.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "config_hash/config_hash.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "testing/dev_peer_port.h"
#include "fakes/fake_store.h"
#include "testing/child_process.h"
#include "testing/redis_server.h"
#include "agent_tunnel/config_changed.h"

namespace corvane::devstore {
namespace {

namespace storepb = corvane::store::v1;
using corvane::testing::ChildProcess;
using devpeer::testing::TempDir;

// The channel connects lazily, so a wrong port shows up as a failed first call and not here. The
// stub shares ownership of the channel, which therefore outlives this function.
std::unique_ptr<storepb::Store::Stub> connect(int port) {
  return storepb::Store::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// No id is set, because the Store gives one out. Every call builds equal content, so a test can
// send one copy and compute the expected hash from another. The metadata goes in as b before a;
// the order of map entries carries no meaning in protobuf.
storepb::DeviceConfig sampleConfig() {
  storepb::DeviceConfig config;
  config.set_agent_id("agent-1");
  config.add_file_ids("file-1");
  auto* instance = config.add_service_instances();
  instance->set_id("si-1");
  (*instance->mutable_metadata())["b"] = "2";
  (*instance->mutable_metadata())["a"] = "1";
  return config;
}

// Runs one store process on `dbPath`; gives what CreateOrFindDeviceConfig answered for the sample configuration.
storepb::CreateOrFindDeviceConfigResponse storeOnce(const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& env = {}) {
  ChildProcess process(DEV_STORE_BINARY, args, env);
  // With port 0 the number is known only once the program has announced it, so nothing can connect
  // before this returns.
  const auto port = devpeer::testing::waitForPort(process);
  EXPECT_TRUE(port.has_value()) << process.stderrSoFar();
  // ASSERT macros return without a value and cannot be used in a function that returns one. The
  // empty response given here makes the caller's checks on id and hash fail as well.
  if (!port) return {};
  auto stub = connect(*port);

  // Each call gets its own context, since gRPC does not allow a ClientContext to be used for a
  // second call.
  grpc::ClientContext findContext;
  storepb::FindDeviceRequest find;
  find.set_id("dev-1");
  storepb::FindDeviceResponse device;
  const auto found = stub->FindDevice(&findContext, find, &device);
  EXPECT_TRUE(found.ok()) << found.error_message();
  // In a run started without a seed this name can only come from the database file, which proves
  // that seeded records outlive the process too.
  EXPECT_EQ(device.device().name(), "seeded");

  grpc::ClientContext context;
  storepb::CreateOrFindDeviceConfigRequest request;
  *request.mutable_device_config() = sampleConfig();
  storepb::CreateOrFindDeviceConfigResponse response;
  const auto status = stub->CreateOrFindDeviceConfig(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();

  grpc::ClientContext byIdContext;
  storepb::FindDeviceConfigRequest byId;
  // Reading back by the id just answered shows that the configuration was stored under it, with
  // the same hash, and not merely echoed.
  byId.set_id(response.device_config().id());
  storepb::FindDeviceConfigResponse stored;
  EXPECT_TRUE(stub->FindDeviceConfig(&byIdContext, byId, &stored).ok());
  EXPECT_EQ(stored.hash_md5(), response.hash_md5());

  // An interrupt must end the program in good order: exit code 0 and, on standard output, exactly
  // the one line naming the port. A log line written there instead of to standard error would
  // break the comparison.
  process.sendSignal(SIGINT);
  const auto result = process.wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "listening on 127.0.0.1:" + std::to_string(*port) + "\n");
  return response;
}

// Two processes run one after the other on the same database file, each sent the same
// configuration. If the second did not recognise the content it would give out a new id, and the
// comparison with config-1 would fail.
TEST(DevStoreBinary, ConfigurationsKeepTheirIdAndHashAcrossRestarts) {
  TempDir dir;
  const std::string seed = dir.write("seed.json", R"({"devices": [{"id": "dev-1", "name": "seeded"}]})");
  const std::string db = dir.file("store.db");

  const auto first = storeOnce({"--port", "0", "--db", db, "--seed", seed});
  // The database is new, so numbering starts at 1.
  EXPECT_EQ(first.device_config().id(), "config-1");
  EXPECT_EQ(first.hash_md5(), confighash::deviceConfigHash(sampleConfig()));

  // Started again on the same file without the seed, through the environment this time.
  const auto second = storeOnce({}, {{"CORVANE_DEV_STORE_PORT", "0"}, {"CORVANE_DEV_STORE_DB", db}});
  EXPECT_EQ(second.device_config().id(), "config-1");
  EXPECT_EQ(second.hash_md5(), first.hash_md5());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(second.device_config(), first.device_config()));
}

// Covers the help text, refused arguments, a database that cannot be opened and unreadable Redis
// URLs. Help exits with 0 and leaves standard error empty; every refusal exits with 1.
TEST(DevStoreBinary, CommandLine) {
  const auto help = corvane::testing::runProcess(DEV_STORE_BINARY, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  // The snippets for flags begin and end with a line break, so each has to match a whole line,
  // including its indentation and default value. They are looked up one by one, so their order in
  // the output is not checked.
  for (const char* line : {
           "Usage:\n  corvane-dev-store [flags]\n",
           "\n      --db string      SQLite database file, created when missing (default corvane-dev-store.db)\n",
           "\n      --debug          log every call\n",
           "\n  -h, --help           help for corvane-dev-store\n",
           "\n      --port uint16    port to listen on at 127.0.0.1; 0 picks a free one (default 3001)\n",
           "\n      --redis string   Redis URL of the announcements the devices' agents apply; empty: no agents run\n",
           "\n      --seed string    JSON file of records to load at start\n",
           "CORVANE_DEV_STORE_PORT for --port",
       }) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line << "\nin:\n" << help.out;
  }

  struct Refused {
    std::vector<std::string> args;
    std::string error;
  };
  // 70000 is beyond the 16-bit range of a port; the other two cases are a stray positional
  // argument and an unknown flag.
  for (const auto& c : std::vector<Refused>{{{"--port", "70000"}, "Error: --port: \"70000\" is above 65535"},
                                             {{"extra"}, "Error: unexpected argument \"extra\""},
                                             {{"--colour"}, "Error: unknown flag --colour"}}) {
    SCOPED_TRACE(c.args.front());
    const auto result = corvane::testing::runProcess(DEV_STORE_BINARY, c.args);
    EXPECT_EQ(result.exitCode, 1);
    // Only the start is compared, so more text may follow the error. If the output is shorter than
    // expected, substr gives all of it and the comparison simply fails.
    EXPECT_EQ(result.err.substr(0, c.error.size()), c.error) << result.err;
  }

  TempDir dir;
  // A regular file stands where the path needs a folder, so opening store.db below it fails
  // whatever rights the test runs with.
  const std::string blocked = dir.write("not-a-folder", "");
  const auto result = corvane::testing::runProcess(DEV_STORE_BINARY, {"--port", "0", "--db", blocked + "/store.db"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "corvane-dev-store: cannot open database " + blocked + "/store.db: unable to open database file\n");

  // A Redis URL that cannot be read ends it before the database is touched.
  const std::string db = dir.file("store.db");
  const struct {
    std::string url;
    std::string error;
  } badUrls[] = {
      {"redis://127.0.0.1:6379?pool_size=0",
       R"(invalid Redis URL: pool_size "0" is not a whole number from 1 to 1000)"},
      {"http://127.0.0.1:6379",
       R"(invalid Redis URL: unsupported scheme "http" (use redis, rediss, unix or redis-sentinel))"},
  };
  for (const auto& c : badUrls) {
    // Both cases name the same database path, and nothing else in this test creates it. A file
    // found there afterwards means that the program opened the database before it had checked the
    // URL.
    const auto refused = corvane::testing::runProcess(DEV_STORE_BINARY, {"--port", "0", "--db", db, "--redis", c.url});
    EXPECT_EQ(refused.exitCode, 1) << c.url;
    EXPECT_EQ(refused.err, "corvane-dev-store: --redis: " + c.error + "\n");
    EXPECT_FALSE(std::filesystem::exists(db)) << c.url;
  }
}

// Agents silent from the seed file, resumed by an operator with redis-cli.
TEST(DevStoreBinary, SilentAgentsFromTheSeedResumeWhenToldOnTheControlChannel) {
  // Locals are destroyed in reverse order, so the child process goes before the folder and the
  // Redis server it uses, even when an ASSERT leaves the test early.
  corvane::testing::RedisServer redis;
  TempDir dir;
  const std::string seed = dir.write("seed.json", R"({"devices": [
      {"id": "dev-quiet", "agentId": "agent-1", "agentSilent": true},
      {"id": "dev-loud", "agentId": "agent-1", "agentSilent": false}]})");
  ChildProcess process(DEV_STORE_BINARY, {"--port", "0", "--db", dir.file("store.db"), "--seed", seed, "--redis",
                                          redis.url()});
  const auto port = devpeer::testing::waitForPort(process);
  ASSERT_TRUE(port.has_value()) << process.stderrSoFar();
  // Redis does not keep published messages for later subscribers. An announcement sent before the
  // agents have subscribed would be lost, and the waits below would run out.
  ASSERT_TRUE(process.waitForStderr("Agents subscribed", std::chrono::seconds(60))) << process.stderrSoFar();
  auto stub = connect(*port);
  grpc::ClientContext context;
  storepb::CreateOrFindDeviceConfigRequest request;
  *request.mutable_device_config() = sampleConfig();
  storepb::CreateOrFindDeviceConfigResponse kept;
  ASSERT_TRUE(stub->CreateOrFindDeviceConfig(&context, request, &kept).ok());
  const std::string configId = kept.device_config().id();
  // The text "(none)" keeps a device without a configuration id apart from one whose id is present
  // but empty.
  const auto configOf = [&](const std::string& id) {
    grpc::ClientContext findContext;
    storepb::FindDeviceRequest find;
    find.set_id(id);
    storepb::FindDeviceResponse found;
    EXPECT_TRUE(stub->FindDevice(&findContext, find, &found).ok()) << id;
    return found.device().has_config_id() ? found.device().config_id() : std::string("(none)");
  };
  const auto announce = [&](const std::string& device) {
    redis.connect().command({"PUBLISH", "d:tunnelOutbox:" + device, agent_tunnel::configChangedJson(configId).value()});
  };

  // The silent device is announced to first. Once the log shows that dev-loud has applied the
  // configuration, the earlier message should have been dealt with too, which is why the check for
  // dev-quiet below does not wait.
  announce("dev-quiet");
  announce("dev-loud");
  ASSERT_TRUE(process.waitForStderr("msg=\"Agent applied config\" component=dev-store config=" + configId +
                                        " device=dev-loud",
                                    std::chrono::seconds(60)))
      << process.stderrSoFar();
  EXPECT_NE(process.stderrSoFar().find("msg=\"Silent agent ignored announcement\" component=dev-store config=" +
                                       configId + " device=dev-quiet"),
            std::string::npos)
      << process.stderrSoFar();
  // Both devices belong to agent-1 and got the same announcement, so the difference comes from the
  // silent flag in the seed.
  EXPECT_EQ(configOf("dev-quiet"), "(none)");
  EXPECT_EQ(configOf("dev-loud"), configId);

  const auto resumed = corvane::testing::runProcess(
      "redis-cli", {"-p", std::to_string(redis.port()), "PUBLISH", "corvane-dev-store:agents", "resume dev-quiet"});
  // PUBLISH answers with the number of subscribers reached, so 1 means that the program was
  // listening on the control channel. redis-cli prints the bare number when its output is not a
  // terminal.
  EXPECT_EQ(resumed.out, "1\n") << resumed.err;
  // The control message and the announcement travel on different channels, so the test waits for
  // the agent to be resumed before it announces again.
  ASSERT_TRUE(process.waitForStderr("msg=\"Agent resumed\" component=dev-store device=dev-quiet",
                                    std::chrono::seconds(60)));
  announce("dev-quiet");
  // The text includes the device, so the line already logged for dev-loud cannot satisfy this
  // wait.
  ASSERT_TRUE(process.waitForStderr("msg=\"Agent applied config\" component=dev-store config=" + configId +
                                        " device=dev-quiet",
                                    std::chrono::seconds(60)))
      << process.stderrSoFar();
  EXPECT_EQ(configOf("dev-quiet"), configId);

  // The program must also stop with exit code 0 while its agents are subscribed to Redis.
  process.sendSignal(SIGINT);
  EXPECT_EQ(process.wait().exitCode, 0);
}

}  // namespace
}  // namespace corvane::devstore
