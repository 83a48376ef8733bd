// The Redis URL forms whose path is not a database number (a sentinel's
// master name, a unix socket's path) start the built server and carry its
// announcements, with a real redis-server and redis-sentinel.
#include <grpcpp/create_channel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "corvane/store/v1/device_ops.pb.h"
#include "fakes/fake_store.h"
#include "testing/running_server.h"
#include "fakes/loopback_server.h"
#include "testing/child_process.h"
#include "testing/redis_server.h"

namespace corvane::app {
namespace {

using ::testing::HasSubstr;
namespace storepb = corvane::store::v1;
namespace reconfigpb = corvane::reconfig::v1;

// Surrounds the server under test with a fake store on loopback and a Redis that listens on TCP
// and on a unix socket. Google Test builds a new fixture for each test, so nothing stored by one
// reaches the other.
class TaskQueueUrlTest : public ::testing::Test {
 protected:
  // The device has to be in the store before the server is asked to reconfigure it, so it is
  // seeded here under the id the request uses.
  TaskQueueUrlTest() {
    storepb::Subscription subscription;
    subscription.set_id("c1l3s8en8s3p9tqkiotg");
    store.putSubscription(subscription);
    storepb::Device device;
    device.set_id("dev-1");
    store.putDevice(device);
  }

  // Declared before peers, which is given its address: members are destroyed in reverse order, so
  // the store outlives the server that uses it.
  fakes::FakeStore store;
  fakes::LoopbackServer peers{{&store}};
  testing::RedisServer redis{{.unixSocket = true}};
};

TEST_F(TaskQueueUrlTest, SentinelAndUnixSocketUrlsStartTheServerAndCarryAnnouncements) {
  testing::RedisSentinel sentinel("mymaster", redis.port());
  // The socket URL with ?db=3 expects the same text as the one without. The check is for a
  // substring, so whatever the log prints after the path goes unchecked.
  const std::pair<std::string, std::string> cases[] = {
      {sentinel.url(), "Attached to Redis at 127.0.0.1:" + std::to_string(sentinel.port()) + "/mymaster"},
      {"unix://" + redis.unixSocketPath(), "Attached to Redis at " + redis.unixSocketPath()},
      {"unix://" + redis.unixSocketPath() + "?db=3", "Attached to Redis at " + redis.unixSocketPath()},
  };
  for (const auto& [url, attached] : cases) {
    testing::RunningServer server({{"STORE_URL", "http://" + peers.address()}, {"REDIS_URL", url}, {"TZ", "UTC"}});
    EXPECT_THAT(server.process().stderrSoFar(), HasSubstr(attached)) << url;

    // Subscribe before the call: Redis does not keep published messages for later subscribers, so
    // the announcement would be missed otherwise. Channels are not divided by database number, so
    // this connection also hears a server that uses database 3.
    testing::RedisSubscriber subscriber(redis.connect(), {"d:tunnelOutbox:dev-1"});
    auto client = reconfigpb::Reconfig::NewStub(server.channel());
    grpc::ClientContext context;
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id("dev-1");
    reconfigpb::ReconfigureDeviceResponse response;
    const grpc::Status status = client->ReconfigureDevice(&context, request, &response);
    ASSERT_TRUE(status.ok()) << url << ": " << status.error_message();
    EXPECT_TRUE(response.device_was_reconfigured()) << url;
    const auto message = subscriber.next();
    ASSERT_TRUE(message.has_value()) << url << ": " << server.process().stderrSoFar();
    // The whole text is compared, so member order and spacing count: a response with id "c1"
    // expects {"configChangedEvent":{"configId":"c1"}}.
    EXPECT_EQ(message->message, R"({"configChangedEvent":{"configId":")" + response.device_config_id() + R"("}})")
        << url;

    // Stopped by hand rather than left to the destructor, so that the exit code of an interrupted
    // server can be checked.
    server.process().sendSignal(SIGINT);
    EXPECT_EQ(server.process().wait().exitCode, 0) << url;
  }
}

TEST_F(TaskQueueUrlTest, ADatabaseThatIsNotANumberStillEndsTheStart) {
  struct Case {
    std::string url;
    std::string line;
  };
  const std::string tcp = "redis://127.0.0.1:" + std::to_string(redis.port());
  const std::string socket = "unix://" + redis.unixSocketPath();
  const Case cases[] = {
      // The Redis client or the task-queue options, whichever is built first.
      {tcp + "/x", "msg=\"Failed "},
      {tcp + "/40000", "msg=\"Failed "},
      {socket + "?db=x", "msg=\"Failed creating Redis connect options from URL\""},
  };
  for (const Case& c : cases) {
    // Port 0 lets the system choose a free port. The call returns an exit code, so the server has
    // to end by itself on the bad URL.
    const auto result = testing::runProcess(
        SERVER_BINARY, {"--port", "0"}, {{"STORE_URL", "http://" + peers.address()}, {"REDIS_URL", c.url}, {"TZ", "UTC"}});
    EXPECT_EQ(result.exitCode, 1) << c.url << ": " << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.line)) << c.url;
    EXPECT_THAT(result.err, HasSubstr("level=fatal")) << c.url;
  }
}

}  // namespace
}  // namespace corvane::app
