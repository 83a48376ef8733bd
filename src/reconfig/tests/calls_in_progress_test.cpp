// The bounds on what ReconfigureDevice calls hold while their peers are slow:
// - calls in progress, probed with calls the Store holds: the calls beyond
//   the bound are refused at once, the ones within it hold no thread of the
//   server's while they wait, Noop is answered all the while, and once the
//   Store answers the server takes calls again;
// - the threads of what blocks, probed with a Redis that does not answer:
//   its PUBLISHes hold those threads and no more, and calls that announce
//   nothing are answered meanwhile.
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "reconfig/tests/engine_fixture.h"
#include "testing/call_statuses.h"
#include "testing/process_status.h"
#include "peer_call/blocking_work.h"
#include "testing/redis_server.h"

namespace corvane::reconfig::testing {
namespace {

using namespace std::chrono_literals;

long ownThreads() { return corvane::testing::processStatus(::getpid(), "Threads").value_or(-1); }

class CallsInProgressTest : public EngineTest {
 protected:
  // Starts a ReconfigureDevice call of each device at once; their statuses
  // land in answers_, in the order they end.
  void startCalls(const std::vector<std::string>& deviceIds) {
    const std::size_t count = deviceIds.size();
    requests_.resize(count);
    contexts_ = std::vector<grpc::ClientContext>(count);
    responses_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      requests_[i].set_device_id(deviceIds[i]);
      contexts_[i].set_deadline(std::chrono::system_clock::now() + 60s);
      client_->async()->ReconfigureDevice(&contexts_[i], &requests_[i], &responses_[i], answers_.keep());
    }
  }

  grpc::Status noop() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    reconfigpb::NoopResponse response;
    return client_->Noop(&context, reconfigpb::NoopRequest(), &response);
  }

  std::vector<reconfigpb::ReconfigureDeviceRequest> requests_;
  std::vector<grpc::ClientContext> contexts_;
  std::vector<reconfigpb::ReconfigureDeviceResponse> responses_;
  corvane::testing::CallStatuses answers_;
};

TEST_F(CallsInProgressTest, CallsBeyondTheBoundAreRefusedAtOnceAndTheHeldOnesHoldNoServerThread) {
  constexpr int kBeyond = 40;
  store_.putDevice(device("d-1"));
  start();
  ASSERT_TRUE(reconfigure("d-1").status.ok());
  store_.holdCalls("FindDevice");
  const long threadsBefore = ownThreads();

  startCalls(std::vector<std::string>(kMaxReconfigureCallsInProgress + kBeyond, "d-1"));
  ASSERT_TRUE(answers_.await(kBeyond)) << answers_.all().size() << " answered";
  ASSERT_TRUE(corvane::testing::eventually(
      [&] { return store_.heldCalls("FindDevice") == static_cast<std::size_t>(kMaxReconfigureCallsInProgress); }, 30s));
  for (const grpc::Status& status : answers_.all()) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), "too many reconfigurations in progress; try again later");
  }
  EXPECT_EQ(answers_.all().size(), static_cast<std::size_t>(kBeyond));
  EXPECT_EQ(engine_->callsInProgress(), kMaxReconfigureCallsInProgress);
  // The fake Store, in this process too, holds a thread for each call it
  // holds; the server holds none (a call on a thread of its own would add as
  // many again).
  const long threadsDuring = ownThreads();
  std::printf("%d calls held, %d refused: threads %ld -> %ld\n", kMaxReconfigureCallsInProgress, kBeyond,
              threadsBefore, threadsDuring);
  EXPECT_LE(threadsDuring - threadsBefore, kMaxReconfigureCallsInProgress + 32);

  EXPECT_TRUE(noop().ok());

  store_.releaseCalls("FindDevice");
  ASSERT_TRUE(answers_.await(static_cast<std::size_t>(kMaxReconfigureCallsInProgress + kBeyond)));
  const auto all = answers_.all();
  for (std::size_t i = kBeyond; i < all.size(); ++i) {
    EXPECT_NE(all[i].error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << all[i].error_message();
  }
  EXPECT_TRUE(corvane::testing::eventually([&] { return engine_->callsInProgress() == 0; }, 10s));
  EXPECT_TRUE(reconfigure("d-1").status.ok());
}

// A Redis whose PUBLISHes wait until it is opened; it counts those waiting.
class GatedRedis final : public redis::RedisClient {
 public:
  Status ping(const CallContext&) override { return {}; }
  Status publish(const CallContext&, std::string_view, std::string_view) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    mostWaiting_ = std::max(mostWaiting_, waiting_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
    return {};
  }
  Result<redis::Reply> command(const CallContext&, std::vector<std::string>) override {
    return Error::local("not supported");
  }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    mostWaiting_ = 0;
  }
  bool awaitWaiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return waiting_ >= count; });
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  int mostWaiting() {
    std::lock_guard lock(mutex_);
    return mostWaiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
  int mostWaiting_ = 0;
};

TEST_F(CallsInProgressTest, ASlowRedisHoldsTheBlockingWorkThreadsAndNoThreadThatAnswersCalls) {
  constexpr int kNewDevices = kBlockingWorkThreads + 12;
  auto redis = std::make_shared<GatedRedis>();
  std::vector<std::string> newDevices;
  for (int i = 0; i < kNewDevices; ++i) {
    newDevices.push_back("new-" + std::to_string(i));
    store_.putDevice(device(newDevices.back()));
  }
  // A device whose configuration is current: its reconfiguration announces nothing.
  store_.putDevice(device("steady"));
  start(Peers{.redisClient = redis});
  redis->open();
  const auto first = reconfigure("steady");
  ASSERT_TRUE(first.status.ok()) << first.status.error_message();
  storepb::Device steady = device("steady");
  steady.set_config_id(first.response.device_config_id());
  store_.putDevice(steady);
  redis->close();

  startCalls(newDevices);
  ASSERT_TRUE(redis->awaitWaiting(kBlockingWorkThreads)) << redis->waiting() << " PUBLISHes waiting";
  std::this_thread::sleep_for(300ms);  // time for more to start, were the threads not bounded
  EXPECT_EQ(redis->waiting(), kBlockingWorkThreads);
  EXPECT_THAT(answers_.all(), ::testing::IsEmpty());

  // Calls that announce nothing are answered while Redis holds every thread it can.
  EXPECT_TRUE(noop().ok());
  const auto again = reconfigure("steady");
  ASSERT_TRUE(again.status.ok()) << again.status.error_message();
  EXPECT_FALSE(again.response.device_was_reconfigured());

  redis->open();
  ASSERT_TRUE(answers_.await(kNewDevices));
  for (const grpc::Status& status : answers_.all()) EXPECT_TRUE(status.ok()) << status.error_message();
  for (const auto& response : responses_) EXPECT_TRUE(response.device_was_reconfigured());
  EXPECT_EQ(redis->mostWaiting(), kBlockingWorkThreads);
}

}  // namespace
}  // namespace corvane::reconfig::testing
