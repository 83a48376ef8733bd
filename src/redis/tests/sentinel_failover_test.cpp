#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <thread>

#include "redis/client.h"
#include "redis/subscriber.h"
#include "redis/tests/counting_client_stats.h"
#include "testing/log_capture.h"
#include "testing/redis_server.h"

namespace corvane::redis {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::infoField;
using corvane::testing::RedisConnection;
using corvane::testing::RedisSentinel;
using corvane::testing::RedisServer;
using corvane::testing::RedisServerOptions;
using corvane::testing::RedisSubscriber;
using corvane::testing::RespValue;

constexpr auto kFailoverTime = 90s;
constexpr std::string_view kSwitchLine = "msg=\"Redis master switched\"";
const std::string kChannel = "d:tunnelOutbox:device-7";

// The port of the master a sentinel names now.
std::string masterPort(const RedisSentinel& sentinel) {
  try {
    const auto address = sentinel.connect().command({"SENTINEL", "get-master-addr-by-name", "mymaster"});
    return address.elements.size() == 2 ? address.elements[1].text : "";
  } catch (const std::exception&) {
    return "";
  }
}

// How many clients of a sentinel are subscribed to a channel (CLIENT LIST's sub=1).
int subscribedClients(const RedisSentinel& sentinel) {
  try {
    const std::string list = sentinel.connect().command({"CLIENT", "LIST"}).text;
    int count = 0;
    for (std::size_t at = list.find(" sub=1 "); at != std::string::npos; at = list.find(" sub=1 ", at + 1)) ++count;
    return count;
  } catch (const std::exception&) {
    return -1;
  }
}

// The commands a server runs, as MONITOR shows them, read on a thread of
// their own until the server closes the connection or the watch ends.
class CommandWatch {
 public:
  explicit CommandWatch(const RedisServer& server) : connection_(server.connect()) {
    if (connection_.command({"MONITOR"}).text != "OK") throw std::runtime_error("MONITOR refused");
    reader_ = std::thread([this] {
      try {
        while (!stop_) {
          if (auto line = connection_.next(100ms)) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line->text);
          }
        }
      } catch (const std::exception&) {
        // The server closed the connection: it stopped being a master.
      }
    });
  }
  ~CommandWatch() {
    stop_ = true;
    reader_.join();
  }

  // The PUBLISH lines whose message contains `text` and that came from a client
  // other than `excludedPort` (the master link of a replica).
  std::vector<std::string> publishes(const std::string& text, std::uint16_t excludedPort) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.find("\"PUBLISH\"") == std::string::npos || line.find(text) == std::string::npos) continue;
      if (line.find("127.0.0.1:" + std::to_string(excludedPort) + "]") != std::string::npos) continue;
      found.push_back(line);
    }
    return found;
  }

 private:
  RedisConnection connection_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::atomic<bool> stop_ = false;
  std::thread reader_;
};

// A master with one replica, watched as "mymaster" by `sentinelCount`
// sentinels that know each other; a client through the first one, logging
// into a capture and counting into a CountingClientStats.
class SentinelFailover : public ::testing::Test {
 protected:
  void start(int sentinelCount) {
    replica_ = std::make_unique<RedisServer>(
        RedisServerOptions{.extraArgs = {"--replicaof", "127.0.0.1", std::to_string(master_.port())}});
    ASSERT_TRUE(eventually(
        [&] {
          return infoField(replica_->connect().command({"INFO", "replication"}).text, "master_link_status") == "up";
        },
        kFailoverTime));
    for (int i = 0; i < sentinelCount; ++i) sentinels_.push_back(std::make_unique<RedisSentinel>("mymaster", master_.port()));
    // Sentinels find each other through the master's hello channel.
    ASSERT_TRUE(eventually(
        [&] {
          return sentinels_[0]->connect().command({"SENTINEL", "SENTINELS", "mymaster"}).elements.size() ==
                 sentinels_.size() - 1;
        },
        kFailoverTime));
    auto client = NewRedisClient(CallContext::background(), sentinels_[0]->url(),
                                 {.stats = &stats_, .logger = &capture_.logger()});
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_ = std::move(client).value();
  }

  void failOver() {
    ASSERT_TRUE(eventually(
        [&] { return sentinels_[0]->connect().command({"SENTINEL", "FAILOVER", "mymaster"}).text == "OK"; },
        kFailoverTime))
        << sentinels_[0]->log();
  }

  std::vector<std::string> switchLines() const { return capture_.linesWith(std::string(kSwitchLine)); }

  std::string expectedSwitchLine() const {
    return "level=info msg=\"Redis master switched\" component=redis from=\"127.0.0.1:" +
           std::to_string(master_.port()) + "\" learned_from=event master=mymaster sentinel=\"127.0.0.1:";
  }

  corvane::testing::LogCapture capture_{logging::Level::Debug};
  redis::testing::CountingClientStats stats_;
  RedisServer master_;
  std::unique_ptr<RedisServer> replica_;
  std::vector<std::unique_ptr<RedisSentinel>> sentinels_;
  std::unique_ptr<RedisClient> client_;
};

TEST_F(SentinelFailover, OnceTheSwitchEventIsReceivedNoPublishReachesTheOldMaster) {
  start(2);
  // The client follows both sentinels: the URL's, and the one it learned of.
  ASSERT_TRUE(eventually([&] { return subscribedClients(*sentinels_[0]) == 1 && subscribedClients(*sentinels_[1]) == 1; },
                         30s))
      << capture_.lines().size();
  const CommandWatch oldMaster(master_);

  // Announcements go out all along, each marked with whether the switch had
  // been handled (its line logged) before it was sent.
  std::atomic<bool> stop = false;
  std::atomic<int> failed = 0;
  std::thread publisher([&] {
    for (int n = 0; !stop; ++n) {
      const bool after = !switchLines().empty();
      const std::string message = (after ? "after-" : "before-") + std::to_string(n);
      if (!client_->publish(CallContext::background(), kChannel, message).ok()) ++failed;
      std::this_thread::sleep_for(2ms);
    }
  });

  failOver();
  const bool switched = eventually([&] { return !switchLines().empty(); }, 30s);
  EXPECT_TRUE(switched) << "no switch logged";
  std::this_thread::sleep_for(300ms);
  stop = true;
  publisher.join();

  // Sent after the switch: on the new master. (Subscribed only now: the
  // promotion closes the connections of the promoted server's clients.)
  RedisSubscriber newMasterSubscriber(replica_->connect(), {kChannel});
  EXPECT_EQ(client_->publish(CallContext::background(), kChannel, "after-last").ok(), true);
  for (;;) {
    auto received = newMasterSubscriber.next(5s);
    ASSERT_TRUE(received) << "\"after-last\" did not reach the new master";
    if (received->message == "after-last") break;
  }
  EXPECT_THAT(oldMaster.publishes("after-", replica_->port()), ::testing::IsEmpty());
  EXPECT_GT(oldMaster.publishes("before-", replica_->port()).size(), 0u);  // the watch saw the publishes before
  EXPECT_EQ(failed, 0);

  // Both sentinels report the switch; it is handled once.
  ASSERT_TRUE(eventually([&] { return masterPort(*sentinels_[1]) == std::to_string(replica_->port()); }, kFailoverTime));
  std::this_thread::sleep_for(500ms);
  const auto lines = switchLines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(capture_.lines());
  EXPECT_THAT(lines[0], ::testing::StartsWith(expectedSwitchLine()));
  EXPECT_THAT(lines[0], ::testing::EndsWith(" to=\"127.0.0.1:" + std::to_string(replica_->port()) + "\"\n"));
  EXPECT_EQ(stats_.masterSwitches("event"), 1);
  EXPECT_EQ(stats_.masterSwitches("query"), 0);
}

TEST_F(SentinelFailover, AKilledSentinelConnectionIsSubscribedAgain) {
  start(1);
  ASSERT_TRUE(eventually([&] { return subscribedClients(*sentinels_[0]) == 1; }, 30s));
  const auto killed = sentinels_[0]->connect().command({"CLIENT", "KILL", "TYPE", "pubsub"});
  ASSERT_EQ(killed.kind, RespValue::Kind::Integer) << killed.text;
  ASSERT_EQ(killed.integer, 1);
  ASSERT_TRUE(eventually([&] { return !capture_.linesWith("msg=\"Lost Redis sentinel\"").empty(); }, 30s));
  ASSERT_TRUE(eventually([&] { return subscribedClients(*sentinels_[0]) == 1; }, 30s));
  const auto lost = capture_.linesWith("msg=\"Lost Redis sentinel\"");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_THAT(lost[0], ::testing::StartsWith("level=warning msg=\"Lost Redis sentinel\" component=redis error="));
  EXPECT_THAT(lost[0], ::testing::EndsWith(" retry_in=100ms sentinel=\"127.0.0.1:" +
                                           std::to_string(sentinels_[0]->port()) + "\"\n"));

  // The new subscription carries the next switch.
  failOver();
  ASSERT_TRUE(eventually([&] { return !switchLines().empty(); }, 30s));
  EXPECT_THAT(switchLines()[0], ::testing::StartsWith(expectedSwitchLine()));
  EXPECT_EQ(client_->publish(CallContext::background(), kChannel, "x").ok(), true);
}

TEST_F(SentinelFailover, ASubscriptionThroughTheSentinelsEndsWhenTheMasterSwitchesAndTheNextOneIsOnTheNewMaster) {
  start(1);
  auto subscribed = Subscriber::subscribe(CallContext::background(), sentinels_[0]->url(), {kChannel});
  ASSERT_TRUE(subscribed.ok()) << subscribed.error().message();
  Subscriber& subscriber = **subscribed;
  // Its own follower of the sentinel, beside the client's.
  ASSERT_TRUE(eventually([&] { return subscribedClients(*sentinels_[0]) == 2; }, 30s));
  ASSERT_EQ(client_->publish(CallContext::background(), kChannel, "on-the-old-master").ok(), true);
  auto first = subscriber.next(CallContext::withDeadline(CallContext::Clock::now() + 10s));
  ASSERT_TRUE(first.ok() && first->has_value()) << (first.ok() ? "none" : first.error().message());
  EXPECT_EQ((*first)->payload, "on-the-old-master");
  EXPECT_FALSE(subscriber.masterSwitched());

  failOver();
  auto ended = subscriber.next(CallContext::withDeadline(CallContext::Clock::now() + 30s));
  ASSERT_FALSE(ended.ok()) << "the subscription went on after the switch";
  EXPECT_EQ(ended.error().message(), Subscriber::kMasterSwitched);
  EXPECT_TRUE(subscriber.masterSwitched());

  // Subscribing again reaches the new master, where the client publishes.
  auto again = Subscriber::subscribe(CallContext::background(), sentinels_[0]->url(), {kChannel});
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_TRUE(eventually([&] { return !switchLines().empty(); }, 30s));
  ASSERT_EQ(client_->publish(CallContext::background(), kChannel, "on-the-new-master").ok(), true);
  auto next = (*again)->next(CallContext::withDeadline(CallContext::Clock::now() + 10s));
  ASSERT_TRUE(next.ok() && next->has_value()) << (next.ok() ? "none" : next.error().message());
  EXPECT_EQ((*next)->payload, "on-the-new-master");
}

}  // namespace
}  // namespace corvane::redis
