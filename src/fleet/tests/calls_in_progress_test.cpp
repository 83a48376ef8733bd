// The bound on Fleet calls in progress, probed with calls the Store holds:
// GetDeviceState and PreviewDevice share it, the calls beyond it are refused
// at once, and once the Store answers the server takes calls again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "corvane/store/v1/device_ops.pb.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "fleet/fleet_grpc_server.h"
#include "testing/log_capture.h"
#include "testing/redis_server.h"

namespace corvane::fleet {
namespace {

using namespace std::chrono_literals;
namespace storepb = corvane::store::v1;

class FleetCallsInProgressTest : public ::testing::Test {
 protected:
  FleetCallsInProgressTest() {
    storepb::Device device;
    device.set_id("dev-1");
    store_.putDevice(device);
  }

  // Starts a GetDeviceState or a PreviewDevice of dev-1; its status lands in statuses_.
  void startCall(bool preview) {
    Call& call = calls_.emplace_back();
    call.context.set_deadline(std::chrono::system_clock::now() + 60s);
    auto done = [this](grpc::Status status) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(std::move(status));
      answered_.notify_all();
    };
    if (preview) {
      call.preview.set_device_id("dev-1");
      client_->async()->PreviewDevice(&call.context, &call.preview, &call.previewAnswer, done);
    } else {
      call.state.set_device_id("dev-1");
      client_->async()->GetDeviceState(&call.context, &call.state, &call.stateAnswer, done);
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

  struct Call {
    grpc::ClientContext context;
    fleetpb::GetDeviceStateRequest state;
    fleetpb::GetDeviceStateResponse stateAnswer;
    fleetpb::PreviewDeviceRequest preview;
    fleetpb::PreviewDeviceResponse previewAnswer;
  };

  fakes::FakeStore store_;
  fakes::LoopbackServer peers_{{&store_}};
  testing::LogCapture capture_;
  FleetGrpcServer server_{CallContext::background(), storepb::Store::NewStub(peers_.channel()), nullptr,
                          capture_.logger()};
  fakes::LoopbackServer front_{{&server_}};
  std::unique_ptr<fleetpb::Fleet::Stub> client_ = fleetpb::Fleet::NewStub(front_.channel());
  std::deque<Call> calls_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<grpc::Status> statuses_;
};

TEST_F(FleetCallsInProgressTest, BothCallsShareTheBoundAndTheCallsBeyondItAreRefusedAtOnce) {
  constexpr int kBeyond = 40;
  store_.holdCalls("FindDevice");
  for (int i = 0; i < kMaxFleetCallsInProgress + kBeyond; ++i) startCall(i % 2 == 1);

  ASSERT_TRUE(awaitAnswers(kBeyond)) << statuses().size() << " answered";
  ASSERT_TRUE(corvane::testing::eventually(
      [&] { return store_.heldCalls("FindDevice") == static_cast<std::size_t>(kMaxFleetCallsInProgress); }, 30s));
  EXPECT_EQ(statuses().size(), static_cast<std::size_t>(kBeyond));
  for (const grpc::Status& status : statuses()) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), "too many fleet calls in progress; try again later");
  }
  EXPECT_EQ(server_.callsInProgress(), kMaxFleetCallsInProgress);

  store_.releaseCalls("FindDevice");
  ASSERT_TRUE(awaitAnswers(static_cast<std::size_t>(kMaxFleetCallsInProgress + kBeyond)));
  const auto all = statuses();
  for (std::size_t i = kBeyond; i < all.size(); ++i) {
    EXPECT_NE(all[i].error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << all[i].error_message();
  }
  EXPECT_TRUE(corvane::testing::eventually([&] { return server_.callsInProgress() == 0; }, 10s));
  grpc::ClientContext context;
  fleetpb::GetDeviceStateRequest request;
  request.set_device_id("dev-1");
  fleetpb::GetDeviceStateResponse response;
  EXPECT_TRUE(client_->GetDeviceState(&context, request, &response).ok());
}

}  // namespace
}  // namespace corvane::fleet
