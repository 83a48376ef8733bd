#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>

#include "redis/client.h"
#include "testing/redis_server.h"

namespace corvane::redis {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::infoField;
using corvane::testing::ReceivedMessage;
using corvane::testing::RedisSentinel;
using corvane::testing::RedisServer;
using corvane::testing::RedisServerOptions;
using corvane::testing::RedisSubscriber;

constexpr auto kFailoverTime = 90s;

std::string errorOf(const Status& status) { return status.ok() ? "(success)" : status.error().message(); }
template <typename T>
std::string errorOf(const Result<T>& result) {
  return result.ok() ? "(success)" : result.error().message();
}

// The server's role; empty when asking failed, as it may while the server
// switches roles and closes its clients' connections.
std::string role(const RedisServer& server) {
  try {
    return server.connect().command({"ROLE"}).elements.at(0).text;
  } catch (const std::exception&) {
    return "";
  }
}

// The port of the master the sentinel names now.
std::string masterPort(const RedisSentinel& sentinel) {
  const auto address = sentinel.connect().command({"SENTINEL", "get-master-addr-by-name", "mymaster"});
  return address.elements.size() == 2 ? address.elements[1].text : "";
}

// The local port of the client's connection, from CLIENT INFO.
std::string serverPortOf(RedisClient& client) {
  const auto info = client.command(CallContext::background(), {"CLIENT", "INFO"});
  if (!info.ok()) return info.error().message();
  const auto at = info->text.find(" laddr=127.0.0.1:");
  if (at == std::string::npos) return info->text;
  const auto begin = at + std::string(" laddr=127.0.0.1:").size();
  return info->text.substr(begin, info->text.find(' ', begin) - begin);
}

// A master with one replica, watched by one sentinel as "mymaster".
class RedisFailover : public ::testing::Test {
 protected:
  RedisFailover()
      : replica_(RedisServerOptions{.extraArgs = {"--replicaof", "127.0.0.1", std::to_string(master_.port())}}) {
    const bool linked = eventually(
        [&] {
          return infoField(replica_.connect().command({"INFO", "replication"}).text, "master_link_status") == "up";
        },
        kFailoverTime);
    if (!linked) throw std::runtime_error("the replica did not link to its master");
    sentinel_ = std::make_unique<RedisSentinel>("mymaster", master_.port());
  }

  // Has the sentinel promote the replica and waits until it names it.
  void failOver() {
    ASSERT_TRUE(eventually(
        [&] {
          return sentinel_->connect().command({"SENTINEL", "FAILOVER", "mymaster"}).text == "OK";
        },
        kFailoverTime))
        << sentinel_->log();
    ASSERT_TRUE(eventually([&] { return masterPort(*sentinel_) == std::to_string(replica_.port()); }, kFailoverTime))
        << sentinel_->log();
    ASSERT_EQ(role(replica_), "master");
  }

  RedisServer master_;
  RedisServer replica_;
  std::unique_ptr<RedisSentinel> sentinel_;
};

TEST_F(RedisFailover, PublishesToTheMasterTheSentinelNamesAfterAFailover) {
  auto client = NewRedisClient(CallContext::background(), sentinel_->url());
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ(serverPortOf(*client.value()), std::to_string(master_.port()));
  {
    RedisSubscriber subscriber(master_.connect(), {"d:tunnelOutbox:device-7"});
    EXPECT_EQ(errorOf(client.value()->publish(CallContext::background(), "d:tunnelOutbox:device-7", "first")),
              "(success)");
    EXPECT_EQ(subscriber.next(), (ReceivedMessage{"d:tunnelOutbox:device-7", "first"}));
  }

  failOver();
  // The sentinel turns the old master into a replica of the new one, which
  // closes the connections of its clients.
  ASSERT_TRUE(eventually([&] { return role(master_) == "slave"; }, kFailoverTime)) << sentinel_->log();

  RedisSubscriber subscriber(replica_.connect(), {"d:tunnelOutbox:device-7"});
  EXPECT_EQ(errorOf(client.value()->publish(CallContext::background(), "d:tunnelOutbox:device-7", "second")),
            "(success)");
  EXPECT_EQ(subscriber.next(), (ReceivedMessage{"d:tunnelOutbox:device-7", "second"}));
  EXPECT_EQ(serverPortOf(*client.value()), std::to_string(replica_.port()));
}

TEST_F(RedisFailover, AReadOnlyAnswerSendsTheCommandToTheNewMaster) {
  // The sentinel's events not followed (as when all of them were missed):
  // the READONLY answer is what tells the client.
  auto client = NewRedisClient(CallContext::background(), sentinel_->url(), {.followSentinelEvents = false});
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_EQ(errorOf(client.value()->command(CallContext::background(), {"SET", "k", "first"})), "(success)");

  failOver();
  // Demote the old master by hand, keeping the client's connection to it open.
  ASSERT_EQ(master_.connect().command({"REPLICAOF", "127.0.0.1", std::to_string(replica_.port())}).text, "OK");

  const auto set = client.value()->command(CallContext::background(), {"SET", "k", "second"});
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(set.value(), (Reply{Reply::Type::Status, "OK"}));
  EXPECT_EQ(replica_.connect().command({"GET", "k"}).text, "second");
  EXPECT_EQ(infoField(master_.connect().command({"INFO", "errorstats"}).text, "errorstat_READONLY"), "count=1");
  EXPECT_EQ(serverPortOf(*client.value()), std::to_string(replica_.port()));
}

TEST(RedisSentinelClient, ReportsWhatItCannotReach) {
  RedisServer master;
  RedisSentinel sentinel("mymaster", master.port());
  const std::string sentinelAddress = "127.0.0.1:" + std::to_string(sentinel.port());
  const std::string sentinelUrl = "redis-sentinel://" + sentinelAddress;

  EXPECT_EQ(errorOf(NewRedisClient(CallContext::background(), sentinelUrl + "/nosuch")),
            "redis: the sentinel at " + sentinelAddress + " knows no master named \"nosuch\"");

  RedisServer gone;
  const std::string goneAddress = "127.0.0.1:" + std::to_string(gone.port());
  gone.stop();
  EXPECT_EQ(errorOf(NewRedisClient(CallContext::background(), "redis-sentinel://" + goneAddress + "/mymaster")),
            "redis: asking the sentinel at " + goneAddress + " for master \"mymaster\": cannot connect to " +
                goneAddress + ": connection refused");

  auto client = NewRedisClient(CallContext::background(), sentinelUrl + "/mymaster");
  ASSERT_TRUE(client.ok()) << client.error().message();
  master.stop();
  EXPECT_EQ(errorOf(client.value()->ping(CallContext::background())),
            "cannot connect to 127.0.0.1:" + std::to_string(master.port()) + ": connection refused");
}

TEST(RedisSentinelClient, ReadsTheSentinelAddressWithItsDefaults) {
  // Whatever answers there (most likely nothing), the sentinel asked is the
  // one at the default port, and at localhost when no host is written.
  struct Case {
    std::string url;
    std::string sentinel;
  };
  const Case cases[] = {
      {"redis-sentinel:///corvane-test-master", "localhost:26379"},
      {"redis-sentinel://[::1]/corvane-test-master", "[::1]:26379"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(errorOf(NewRedisClient(CallContext::background(), c.url)),
                ::testing::HasSubstr("the sentinel at " + c.sentinel + " "))
        << c.url;
  }
}

TEST(RedisSentinelClient, RefusesASentinelAddressItCannotRead) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"redis-sentinel://a:b:26379/mymaster",
       "redis: the sentinel address \"a:b:26379\" has too many colons (write [host]:port)"},
      {"redis-sentinel://[::1]]:26379/mymaster", "redis: the sentinel address \"[::1]]:26379\" names no port"},
  };
  for (const auto& c : cases) {
    const auto options = parseRedisUrl(c.url);
    ASSERT_TRUE(options.ok()) << c.url << ": " << options.error().message();
    EXPECT_EQ(errorOf(makeRedisClient(options.value())), c.error) << c.url;
  }
}

}  // namespace
}  // namespace corvane::redis
