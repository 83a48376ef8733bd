// The development agents against a real redis-server: announcements published
// on the devices' channels, the devices' current configurations in a SQLite
// file, and Redis stopped and started again under them.
#include "dev_store/agents.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/dev_peer_port.h"
#include "testing/log_capture.h"
#include "testing/redis_server.h"
#include "agent_tunnel/config_changed.h"

namespace corvane::devstore {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::RedisServer;

// The longest awaitLines waits for the log. A wait that runs out fails the ASSERT_TRUE around it
// and ends the test.
constexpr auto kPatience = 60s;

// An empty agent or configuration leaves the field unset rather than set to "", so that
// configIds() can tell a device without configuration by has_config_id().
storepb::Device device(const std::string& id, const std::string& agent, const std::string& configId = "") {
  storepb::Device record;
  record.set_id(id);
  if (!agent.empty()) record.set_agent_id(agent);
  if (!configId.empty()) record.set_config_id(configId);
  return record;
}

// The file id makes the encodings differ, and with them the hashes, so two files give two kept
// configurations.
storepb::DeviceConfig config(const std::string& agent, const std::string& file) {
  storepb::DeviceConfig kept;
  kept.set_agent_id(agent);
  kept.add_file_ids(file);
  return kept;
}

std::string announcement(const std::string& configId) { return agent_tunnel::configChangedJson(configId).value(); }

// PUBLISH answers with the number of subscribers reached. Redis keeps no message for later, so a
// test must see "Agents subscribed" before it publishes.
long long publish(const RedisServer& server, const std::string& channel, const std::string& payload) {
  return server.connect().command({"PUBLISH", channel, payload}).integer;
}

// Gives each test a new Store and Redis server. The agents are not started here, because a test
// may first stop Redis or choose the back-off and the silent devices.
class AgentsTest : public ::testing::Test {
 protected:
  AgentsTest() {
    auto opened = RecordStore::open(dir_.file("store.db"));
    // Throws because ASSERT macros return from the function and cannot be used in a constructor.
    if (!opened) throw std::runtime_error(opened.error().message());
    records_ = std::move(*opened);
    // dev-a1 and dev-a2 share an agent, which shows that an announcement moves a device and not
    // its agent's other devices. dev-a2 starts on config-7, which put() stores without looking for
    // such a configuration.
    for (const auto& record : {device("dev-a1", "agent-1"), device("dev-a2", "agent-1", "config-7"),
                               device("dev-b", "agent-2"), device("dev-none", "")}) {
      EXPECT_TRUE(records_->put(kDevice, record, record.id()).ok());
    }
    // In a new database these become config-1 and config-2, in this order. The tests rely on both
    // ids, and on config-9 being unknown.
    for (const std::string file : {"file-1", "file-2"}) {
      const auto kept = records_->createOrFindConfig(config("agent-1", file));
      EXPECT_TRUE(kept.ok());
    }
  }

  // A failed ASSERT here leaves only this helper; the test itself goes on and fails at its first
  // awaitLines.
  void startAgents(AgentBackoff backoff = {}, const std::vector<std::string>& silentAgents = {}) {
    auto options = redis::parseRedisUrl(redis_.url());
    ASSERT_TRUE(options.ok()) << options.error().message();
    agents_.emplace(*records_, logs_.logger(), *options, redis::ClientOptions{}, backoff, silentAgents);
  }

  // Waits until `count` lines hold `text`.
  bool awaitLines(const std::string& text, std::size_t count = 1) {
    // Counts from the start of the log, so a test waiting for a second occurrence asks for 2, not
    // for 1 more.
    return eventually([&] { return logs_.linesWith(text).size() >= count; }, kPatience);
  }

  // The current configuration of each device, in the order of `ids` ("(none)" when unset).
  std::vector<std::string> configIds(const std::vector<std::string>& ids) {
    std::vector<std::string> current;
    for (const auto& id : ids) {
      storepb::Device record;
      const auto found = records_->find(kDevice, id, record);
      EXPECT_TRUE(found.ok() && *found) << id;
      current.push_back(record.has_config_id() ? record.config_id() : "(none)");
    }
    return current;
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(redis_.port()); }

  // Declared before records_ and so destroyed after it: the folder outlives the open database
  // inside it.
  devpeer::testing::TempDir dir_;
  corvane::testing::LogCapture logs_;
  std::unique_ptr<RecordStore> records_;
  RedisServer redis_;
  std::optional<Agents> agents_;  // last: stopped before the rest goes
};

// The order in which the expected lists of configIds() are written.
const std::vector<std::string> kDevices = {"dev-a1", "dev-a2", "dev-b", "dev-none"};
const std::string kSubscribed = R"(level=info msg="Agents subscribed" component=dev-store pattern="d:tunnelOutbox:*")";

// The cases run in order on the same Store, so later ones build on earlier ones: config-1 is
// applied to dev-a1 once, and its second announcement finds it already current.
TEST_F(AgentsTest, AnAnnouncementMakesItsConfigCurrentForTheDeviceOfItsChannelAndNothingElse) {
  startAgents();
  ASSERT_TRUE(awaitLines("Agents subscribed")) << "lines: " << logs_.lines().size();
  // The state before any announcement, against which the final check shows what moved.
  ASSERT_EQ(configIds(kDevices), (std::vector<std::string>{"(none)", "config-7", "(none)", "(none)"}));

  const std::string ignored = R"(level=warning msg="Ignored announcement" component=dev-store )";
  struct Case {
    std::string channel;
    std::string payload;
    std::string line;  // what the agents log for it
  };
  // The cases up to config-9 match the outcomes of RecordStore::Applied; those after it are
  // payloads or channel names from which no configuration or device can be read, and the last is
  // an ordinary announcement again.
  const Case cases[] = {
      {"d:tunnelOutbox:dev-a1", announcement("config-1"),
       R"(level=info msg="Agent applied config" component=dev-store config=config-1 device=dev-a1)"},
      // Another device of the same agent is left alone; it moves from its own configuration when told.
      {"d:tunnelOutbox:dev-a2", announcement("config-2"),
       R"(level=info msg="Agent applied config" component=dev-store config=config-2 device=dev-a2)"},
      {"d:tunnelOutbox:dev-a1", announcement("config-1"),
       R"(level=debug msg="Agent already on announced config" component=dev-store config=config-1 device=dev-a1)"},
      {"d:tunnelOutbox:dev-none", announcement("config-1"),
       ignored + R"(config=config-1 device=dev-none error="the device has no agent")"},
      {"d:tunnelOutbox:dev-nowhere", announcement("config-1"),
       ignored + R"(config=config-1 device=dev-nowhere error="unknown device")"},
      {"d:tunnelOutbox:dev-b", announcement("config-9"),
       ignored + R"(config=config-9 device=dev-b error="unknown config")"},
      {"d:tunnelOutbox:dev-b", "config-2", ignored + R"(device=dev-b error="not a tunnel message: Unexpected token.")"},
      {"d:tunnelOutbox:dev-b", R"({"noopRequest":{}})",
       ignored + R"(device=dev-b error="not a config-changed message")"},
      {"d:tunnelOutbox:dev-b", R"({"configChangedEvent":{}})",
       ignored + R"(device=dev-b error="a config-changed message without config id")"},
      {"d:tunnelOutbox:", announcement("config-1"),
       R"(level=warning msg="Ignored announcement" channel="d:tunnelOutbox:" component=dev-store )"
       R"(error="no device id in the channel's name")"},
      // The agents carried on through all of the above.
      {"d:tunnelOutbox:dev-b", announcement("config-2"),
       R"(level=info msg="Agent applied config" component=dev-store config=config-2 device=dev-b)"},
  };
  std::vector<std::string> expected = {kSubscribed + "\n"};
  for (const auto& c : cases) {
    // One subscriber, the agents' connection, gets every message, so a case that is ignored was
    // still delivered. The pattern's "*" also matches nothing at all, which lets "d:tunnelOutbox:"
    // through.
    EXPECT_EQ(publish(redis_, c.channel, c.payload), 1) << c.channel;
    expected.push_back(c.line + "\n");
  }
  EXPECT_EQ(publish(redis_, "d:tunnelInbox:dev-b", announcement("config-1")), 0) << "not a channel of the agents";

  // Five cases name dev-b, and the last of them is the last case. Once its line is there, the
  // lines of the earlier cases are too.
  ASSERT_TRUE(awaitLines("device=dev-b", 5));
  // Compares the whole log, so an extra line fails the test as much as a missing one.
  EXPECT_EQ(logs_.lines(), expected);
  EXPECT_EQ(configIds(kDevices), (std::vector<std::string>{"config-1", "config-2", "config-2", "(none)"}));
}

TEST_F(AgentsTest, RedisDownAtStartOrGoneAwayIsWaitedForWithABoundedBackOffAndWarningsOnly) {
  // Stopped before the agents start, so that their very first attempt to connect fails.
  redis_.stop();
  startAgents({.first = 20ms, .last = 100ms});
  // One warning for the outage; the attempts after it at debug level, each waiting twice as long, up to the bound.
  ASSERT_TRUE(awaitLines("Agents cannot reach Redis", 6));
  const std::string refused = "error=\"cannot connect to " + address() + ": connection refused\"";
  const auto attempts = logs_.linesWith("Agents cannot reach Redis");
  // The wait doubles from 20ms to 40ms and 80ms; the next would be 160ms and is cut to the bound
  // of 100ms, where it stays.
  const std::vector<std::string> expectedAttempts = {
      "level=warning msg=\"Agents cannot reach Redis\" component=dev-store " + refused + " retry_in=20ms\n",
      "level=debug msg=\"Agents cannot reach Redis\" component=dev-store " + refused + " retry_in=40ms\n",
      "level=debug msg=\"Agents cannot reach Redis\" component=dev-store " + refused + " retry_in=80ms\n",
      "level=debug msg=\"Agents cannot reach Redis\" component=dev-store " + refused + " retry_in=100ms\n",
      "level=debug msg=\"Agents cannot reach Redis\" component=dev-store " + refused + " retry_in=100ms\n",
      "level=debug msg=\"Agents cannot reach Redis\" component=dev-store " + refused + " retry_in=100ms\n",
  };
  // Further attempts may have been logged while the test was reading, so only the first six are
  // compared.
  EXPECT_EQ(std::vector<std::string>(attempts.begin(), attempts.begin() + 6), expectedAttempts);

  redis_.start();
  ASSERT_TRUE(awaitLines("Agents subscribed", 1));
  EXPECT_EQ(publish(redis_, "d:tunnelOutbox:dev-a1", announcement("config-1")), 1);
  ASSERT_TRUE(awaitLines("Agent applied config", 1));

  // Gone away: one warning, then the same back-off from its start.
  redis_.stop();
  ASSERT_TRUE(awaitLines("Agents lost Redis", 1));
  // Losing a live connection has a message of its own, and it is the warning of this outage. Its
  // retry_in is 20ms again although the first outage had reached 100ms: connecting reset the
  // back-off.
  EXPECT_EQ(logs_.linesWith("Agents lost Redis"),
            (std::vector<std::string>{"level=warning msg=\"Agents lost Redis\" component=dev-store error=\"cannot read "
                                      "from " + address() + ": connection closed by the server\" retry_in=20ms\n"}));
  // The log still holds the first outage's attempts. One more than the present count proves that
  // an attempt failed during this outage, before Redis is started again.
  const std::size_t attemptsBefore = logs_.linesWith("Agents cannot reach Redis").size();
  ASSERT_TRUE(awaitLines("Agents cannot reach Redis", attemptsBefore + 1));
  redis_.start();
  ASSERT_TRUE(awaitLines("Agents subscribed", 2));
  // A different configuration from the first round, since config-1 would be logged as already
  // current instead of applied.
  EXPECT_EQ(publish(redis_, "d:tunnelOutbox:dev-a1", announcement("config-2")), 1);
  ASSERT_TRUE(awaitLines("Agent applied config", 2));

  EXPECT_EQ(logs_.linesWith("Agent applied config"),
            (std::vector<std::string>{
                "level=info msg=\"Agent applied config\" component=dev-store config=config-1 device=dev-a1\n",
                "level=info msg=\"Agent applied config\" component=dev-store config=config-2 device=dev-a1\n"}));
  // The first is "cannot reach" from the start, the second "lost"; the failed attempts that follow
  // each are at debug level.
  EXPECT_EQ(logs_.linesWith("level=warning").size(), 2u) << "one per outage";
  EXPECT_TRUE(logs_.linesWith("level=error").empty());
  EXPECT_EQ(configIds(kDevices), (std::vector<std::string>{"config-2", "config-7", "(none)", "(none)"}));
}

// The cases share state in order: dev-a2 starts silent and is resumed midway, while dev-a1 is
// silenced by a control message and resumed later. Each device gets announcements both while
// silent and after resuming.
TEST_F(AgentsTest, ASilentAgentIgnoresAnnouncementsUntilItResumesThenAppliesTheNextOne) {
  startAgents({}, {"dev-a2"});  // as the seed file says
  ASSERT_TRUE(awaitLines("Agents subscribed"));
  const std::string control(Agents::kAgentControlChannel);
  const std::string ignoredControl = R"(level=warning msg="Ignored agent control" component=dev-store )";
  // Expected for a control without a space after its verb as well as for an unknown verb; "silence
  // " with nothing after the space gets an error of its own.
  const std::string usage = R"(error="expected \"silence <device id>\" or \"resume <device id>\"")";
  struct Case {
    std::string channel;
    std::string payload;
    std::string line;  // what the agents log for it
  };
  const Case cases[] = {
      {"d:tunnelOutbox:dev-a2", announcement("config-1"),
       R"(level=info msg="Silent agent ignored announcement" component=dev-store config=config-1 device=dev-a2)"},
      {control, "silence dev-a1", R"(level=info msg="Agent silenced" component=dev-store device=dev-a1)"},
      {"d:tunnelOutbox:dev-a1", announcement("config-1"),
       R"(level=info msg="Silent agent ignored announcement" component=dev-store config=config-1 device=dev-a1)"},
      // The other devices' agents go on applying.
      {"d:tunnelOutbox:dev-b", announcement("config-2"),
       R"(level=info msg="Agent applied config" component=dev-store config=config-2 device=dev-b)"},
      {control, "resume dev-a2", R"(level=info msg="Agent resumed" component=dev-store device=dev-a2)"},
      // Back: the next announcement applies; the one it missed is not replayed.
      {"d:tunnelOutbox:dev-a2", announcement("config-2"),
       R"(level=info msg="Agent applied config" component=dev-store config=config-2 device=dev-a2)"},
      {"d:tunnelOutbox:dev-a1", announcement("config-2"),
       R"(level=info msg="Silent agent ignored announcement" component=dev-store config=config-2 device=dev-a1)"},
      {control, "silence", ignoredControl + R"(control=silence )" + usage},
      {control, "silence ", ignoredControl + R"(control="silence " error="no device id")"},
      {control, "wake dev-a1", ignoredControl + R"(control="wake dev-a1" )" + usage},
      {control, "resume dev-a1", R"(level=info msg="Agent resumed" component=dev-store device=dev-a1)"},
      {"d:tunnelOutbox:dev-a1", announcement("config-2"),
       R"(level=info msg="Agent applied config" component=dev-store config=config-2 device=dev-a1)"},
      // Resuming an agent that is not silent, or silencing an unknown device, changes nothing else.
      {control, "resume dev-b", R"(level=info msg="Agent resumed" component=dev-store device=dev-b)"},
      {control, "silence dev-nowhere", R"(level=info msg="Agent silenced" component=dev-store device=dev-nowhere)"},
  };
  std::vector<std::string> expected = {kSubscribed + "\n"};
  for (const auto& c : cases) {
    // The control channel reaches one subscriber too, so the agents listen to it beside the
    // announcement pattern.
    EXPECT_EQ(publish(redis_, c.channel, c.payload), 1) << c.channel << " " << c.payload;
    expected.push_back(c.line + "\n");
  }
  // Only the last case names dev-nowhere, so its line marks the end of the log to compare.
  ASSERT_TRUE(awaitLines("device=dev-nowhere"));
  EXPECT_EQ(logs_.lines(), expected);
  // dev-a1 and dev-a2 hold config-2, announced after they resumed; the config-1 that each missed
  // while silent appears nowhere.
  EXPECT_EQ(configIds(kDevices), (std::vector<std::string>{"config-2", "config-2", "config-2", "(none)"}));
}

}  // namespace
}  // namespace corvane::devstore
