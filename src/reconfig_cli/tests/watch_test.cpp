// corvane-reconfig watch against a real Redis server.
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "testing/child_process.h"
#include "testing/redis_server.h"
#include "tunnel/config_changed.h"

namespace corvane::reconfigcli {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::RedisServer;
using corvane::testing::runProcess;

const std::string kWatching = "Watching d:tunnelOutbox:device-1 for configuration announcements\n";

std::string announcement(const std::string& configId) { return tunnel::configChangedJson(configId).value(); }

long long publish(const RedisServer& server, const std::string& channel, const std::string& payload) {
  return server.connect().command({"PUBLISH", channel, payload}).integer;
}

TEST(ReconfigCliWatch, PrintsTheDevicesMessagesUntilItHasCountOfThem) {
  RedisServer server;
  ChildProcess watch(CLI_BINARY, {"--redis", server.url(), "--count", "2", "watch", "device-1"});
  ASSERT_TRUE(watch.waitForStderr(kWatching, 30s)) << watch.stderrSoFar();

  const std::string second("{\"text\":\"two\\nlines\"}\r\n\0end", 27);
  EXPECT_EQ(publish(server, "d:tunnelOutbox:device-1", announcement("config-1")), 1);
  EXPECT_EQ(publish(server, "d:tunnelOutbox:device-2", announcement("config-other")), 0);
  EXPECT_EQ(publish(server, "d:tunnelOutbox:device-1", second), 1);
  const auto result = watch.wait();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "{\"configChangedEvent\":{\"configId\":\"config-1\"}}\n" + second + "\n");
  EXPECT_EQ(result.err, kWatching);
}

TEST(ReconfigCliWatch, StopsWellAtSigintOrSigterm) {
  RedisServer server;
  for (const int signal : {SIGINT, SIGTERM}) {
    ChildProcess watch(CLI_BINARY, {"watch", "device-1"}, {{"REDIS_URL", server.url()}});
    ASSERT_TRUE(watch.waitForStderr(kWatching, 30s)) << watch.stderrSoFar();
    watch.sendSignal(signal);
    const auto result = watch.wait();
    EXPECT_EQ(result.signal, std::nullopt) << signal;
    EXPECT_EQ(result.exitCode, 0) << signal;
    EXPECT_EQ(result.out, "") << signal;
    EXPECT_EQ(result.err, kWatching) << signal;
  }
}

TEST(ReconfigCliWatch, FindsRedisInTheEnvironmentUnlessGivenOne) {
  RedisServer server;
  const std::string refused = "redis://127.0.0.1:1";
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {{}, {{"REDIS_URL", server.url()}, {"OPENREDIS_URL", refused}}},
      {{}, {{"REDIS_URL", ""}, {"OPENREDIS_URL", server.url()}}},
      {{}, {{"REDISTOGO_URL", server.url()}}},
      {{"--redis", server.url()}, {{"REDIS_URL", refused}}},
  };
  int configs = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--count=1", "watch", "device-1"});
    ChildProcess watch(CLI_BINARY, args, c.env);
    ASSERT_TRUE(watch.waitForStderr(kWatching, 30s)) << watch.stderrSoFar();
    const std::string payload = announcement("config-" + std::to_string(++configs));
    EXPECT_EQ(publish(server, "d:tunnelOutbox:device-1", payload), 1);
    const auto result = watch.wait();
    EXPECT_EQ(result.exitCode, 0) << configs;
    EXPECT_EQ(result.out, payload + "\n") << configs;
    EXPECT_EQ(result.err, kWatching) << configs;
  }
}

TEST(ReconfigCliWatch, FailsWithStatus1WithoutAWorkingRedis) {
  RedisServer server;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{"watch", "device-1"},
       {{"REDIS_URL", ""}},
       "Error: no Redis configured: give --redis, or set REDIS_URL (or OPENREDIS_URL, REDISCLOUD_URL, "
       "REDISGREEN_URL, REDISTOGO_URL)\n"},
      {{"--redis", "redis://127.0.0.1:1", "watch", "device-1"},
       {},
       "Error: cannot connect to 127.0.0.1:1: connection refused\n"},
      {{"--redis", server.url() + "?timeout=1s", "watch", "device-1"},
       {},
       "Error: invalid Redis URL: unknown parameter \"timeout\" (known: db, dial_timeout, pool_size, pool_timeout, "
       "read_timeout, write_timeout)\n"},
      {{"--redis", "redis://:secret@127.0.0.1:" + std::to_string(server.port()), "watch", "device-1"},
       {},
       "Error: ERR AUTH <password> called without any password configured for the default user. Are you sure your "
       "configuration is correct?\n"},
  };
  for (const auto& c : cases) {
    const auto result = runProcess(CLI_BINARY, c.args, c.env);
    EXPECT_EQ(result.exitCode, 1) << c.args[0];
    EXPECT_EQ(result.out, "") << c.args[0];
    EXPECT_EQ(result.err, c.err) << c.args[0];
  }
}

TEST(ReconfigCliWatch, FailsWithStatus1WhenTheConnectionBreaks) {
  RedisServer server;
  ChildProcess watch(CLI_BINARY, {"--redis", server.url(), "watch", "device-1"});
  ASSERT_TRUE(watch.waitForStderr(kWatching, 30s)) << watch.stderrSoFar();
  server.stop();
  const auto result = watch.wait();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kWatching + "Error: cannot read from 127.0.0.1:" + std::to_string(server.port()) +
                            ": connection closed by the server\n");
}

}  // namespace
}  // namespace corvane::reconfigcli
