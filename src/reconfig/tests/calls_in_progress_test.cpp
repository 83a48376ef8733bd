// The bound on ReconfigureDevice calls in progress, probed with calls the
// Store holds: the calls beyond it are refused at once, the ones within it
// hold no thread of the server's while they wait, Noop is answered all the
// while, and once the Store answers the server takes calls again.
#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "reconfig/tests/engine_fixture.h"
#include "testing/process_status.h"
#include "testing/redis_server.h"

namespace corvane::reconfig::testing {
namespace {

using namespace std::chrono_literals;

long ownThreads() { return corvane::testing::processStatus(::getpid(), "Threads").value_or(-1); }

class CallsInProgressTest : public EngineTest {
 protected:
  // Starts `count` ReconfigureDevice calls of d-1 at once; their statuses land in statuses_.
  void startCalls(int count) {
    request_.set_device_id("d-1");
    contexts_ = std::vector<grpc::ClientContext>(static_cast<std::size_t>(count));
    responses_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      contexts_[i].set_deadline(std::chrono::system_clock::now() + 60s);
      client_->async()->ReconfigureDevice(&contexts_[i], &request_, &responses_[i], [this](grpc::Status status) {
        std::lock_guard lock(mutex_);
        statuses_.push_back(std::move(status));
        answered_.notify_all();
      });
    }
  }

  bool awaitAnswers(std::size_t count) {
    std::unique_lock lock(mutex_);
    return answered_.wait_for(lock, 30s, [&] { return statuses_.size() >= count; });
  }

  std::vector<grpc::Status> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

  reconfigpb::ReconfigureDeviceRequest request_;
  std::vector<grpc::ClientContext> contexts_;
  std::vector<reconfigpb::ReconfigureDeviceResponse> responses_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<grpc::Status> statuses_;
};

TEST_F(CallsInProgressTest, CallsBeyondTheBoundAreRefusedAtOnceAndTheHeldOnesHoldNoServerThread) {
  constexpr int kBeyond = 40;
  store_.putDevice(device("d-1"));
  start();
  ASSERT_TRUE(reconfigure("d-1").status.ok());
  store_.holdCalls("FindDevice");
  const long threadsBefore = ownThreads();

  startCalls(kMaxReconfigureCallsInProgress + kBeyond);
  ASSERT_TRUE(awaitAnswers(kBeyond)) << statuses().size() << " answered";
  ASSERT_TRUE(corvane::testing::eventually(
      [&] { return store_.heldCalls("FindDevice") == static_cast<std::size_t>(kMaxReconfigureCallsInProgress); }, 30s));
  for (const grpc::Status& status : statuses()) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), "too many reconfigurations in progress; try again later");
  }
  EXPECT_EQ(statuses().size(), static_cast<std::size_t>(kBeyond));
  EXPECT_EQ(engine_->callsInProgress(), kMaxReconfigureCallsInProgress);
  // The fake Store, in this process too, holds a thread for each call it
  // holds; the server holds none (a call on a thread of its own would add as
  // many again).
  const long threadsDuring = ownThreads();
  std::printf("%d calls held, %d refused: threads %ld -> %ld\n", kMaxReconfigureCallsInProgress, kBeyond,
              threadsBefore, threadsDuring);
  EXPECT_LE(threadsDuring - threadsBefore, kMaxReconfigureCallsInProgress + 32);

  grpc::ClientContext noopContext;
  noopContext.set_deadline(std::chrono::system_clock::now() + 5s);
  reconfigpb::NoopResponse noop;
  EXPECT_TRUE(client_->Noop(&noopContext, reconfigpb::NoopRequest(), &noop).ok());

  store_.releaseCalls("FindDevice");
  ASSERT_TRUE(awaitAnswers(static_cast<std::size_t>(kMaxReconfigureCallsInProgress + kBeyond)));
  const auto all = statuses();
  for (std::size_t i = kBeyond; i < all.size(); ++i) {
    EXPECT_NE(all[i].error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << all[i].error_message();
  }
  EXPECT_TRUE(corvane::testing::eventually([&] { return engine_->callsInProgress() == 0; }, 10s));
  EXPECT_TRUE(reconfigure("d-1").status.ok());
}

}  // namespace
}  // namespace corvane::reconfig::testing
