// ReconfigureDevice through a real gRPC channel against the fake Store and a
// real redis-server, with a real subscriber on the device's tunnel channel.
#include <gmock/gmock.h>

#include "redis/client.h"
#include "reconfig/tests/engine_fixture.h"
#include "testing/redis_server.h"

namespace corvane::reconfig::testing {
namespace {

using corvane::testing::ReceivedMessage;
using corvane::testing::RedisConnection;
using corvane::testing::RedisServer;
using corvane::testing::RedisSubscriber;

// Wires the engine by hand instead of using EngineTest, because the announcement has to travel
// through a running redis-server. The engine gets no Lambda client and no stats.
class AnnounceWithRedisTest : public ::testing::Test {
 protected:
  AnnounceWithRedisTest() {
    store.putSubscription(EngineTest::defaultSubscription());
    store.putDevice(EngineTest::device("dev-1"));
    auto client = redis::NewRedisClient(CallContext::background(), redisServer.url());
    // ASSERT macros cannot be used in a constructor, so a failed connection is thrown and keeps
    // the test body from running.
    if (!client.ok()) throw std::runtime_error(client.error().message());
    engine = std::make_unique<ReconfigGrpcServer>(CallContext::background(), nullptr,
                                                  std::shared_ptr<redis::RedisClient>(std::move(client).value()),
                                                  storepb::Store::NewStub(peers.channel()), capture.logger());
    front = std::make_unique<fakes::LoopbackServer>(std::vector<grpc::Service*>{engine.get()});
    stub = reconfigpb::Reconfig::NewStub(front->channel());
  }

  // Each call needs a ClientContext of its own, as gRPC does not allow one to be reused. The
  // response is returned even when the call failed, so check `status` first.
  reconfigpb::ReconfigureDeviceResponse reconfigure(grpc::Status* status) {
    grpc::ClientContext context;
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id("dev-1");
    reconfigpb::ReconfigureDeviceResponse response;
    *status = stub->ReconfigureDevice(&context, request, &response);
    return response;
  }

  // The declaration order matters, since members are destroyed in reverse: the stub and the front
  // server go before the engine they reach, and the engine before the log capture, the fake Store
  // and Redis. `peers` takes the address of `store` and so follows it.
  RedisServer redisServer;
  fakes::FakeStore store;
  fakes::LoopbackServer peers{{&store}};
  corvane::testing::LogCapture capture;
  std::unique_ptr<ReconfigGrpcServer> engine;
  std::unique_ptr<fakes::LoopbackServer> front;
  std::unique_ptr<reconfigpb::Reconfig::Stub> stub;
};

TEST_F(AnnounceWithRedisTest, TheAgentsChannelReceivesTheNewConfigId) {
  // Subscribing has to come before the call, because Redis does not keep published messages for
  // later subscribers.
  RedisSubscriber subscriber(redisServer.connect(), {"d:tunnelOutbox:dev-1"});
  grpc::Status status;
  const auto response = reconfigure(&status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(response.device_was_reconfigured());
  EXPECT_EQ(response.device_config_id(), "config-1");
  EXPECT_EQ(subscriber.next(), (ReceivedMessage{"d:tunnelOutbox:dev-1",
                                                R"({"configChangedEvent":{"configId":"config-1"}})"}));

  // Once the device names its stored configuration, nothing more is published.
  auto device = EngineTest::device("dev-1");
  // The second call generates the same configuration, so its hash equals that of config-1 and the
  // engine returns before announcing.
  device.set_config_id("config-1");
  store.putDevice(device);
  const auto unchanged = reconfigure(&status);
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(unchanged.device_was_reconfigured());
  // Silence can only be shown by waiting: 300 ms without a message counts as none.
  EXPECT_EQ(subscriber.next(std::chrono::milliseconds(300)), std::nullopt);
}

TEST_F(AnnounceWithRedisTest, RedisDownStillAnswersReconfigured) {
  // The engine was built while Redis was up, so it is the publish that fails here and not the
  // creation of the client.
  redisServer.stop();
  grpc::Status status;
  const auto response = reconfigure(&status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(response.device_was_reconfigured());
  EXPECT_EQ(response.device_config_id(), "config-1");
  const auto failures = capture.linesWith("Failed publishing server-to-agent config changed event to Redis");
  // Exactly one line shows that the failure was logged, and logged once, although the caller got
  // an OK status.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], ::testing::HasSubstr("device=dev-1 error=\"cannot connect to 127.0.0.1:" +
                                                std::to_string(redisServer.port()) + ": connection refused\"\n"));
}

}  // namespace
}  // namespace corvane::reconfig::testing
