// The bound on Fleet calls in progress, probed with calls the Store holds:
// GetDeviceState and PreviewDevice share it, the calls beyond it are refused
// at once, and once the Store answers the server takes calls again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <vector>

#include "corvane/store/v1/device_ops.pb.h"
#include "fleet/tests/fleet_fixture.h"
#include "testing/call_statuses.h"
#include "testing/redis_server.h"

namespace corvane::fleet {
namespace {

using namespace std::chrono_literals;
namespace storepb = corvane::store::v1;

// Fills the server with more asynchronous calls than it admits while the fake Store holds their
// FindDevice, then lets the Store answer. Each call keeps its context, request and answer in
// calls_ until the fixture ends, and answers_ collects the statuses as the calls finish. Refusals
// need no Store, so they arrive first; the checks after the release rely on that order.
class FleetCallsInProgressTest : public FleetFixture {
 protected:
  FleetCallsInProgressTest() {
    storepb::Device device;
    device.set_id("dev-1");
    store_.putDevice(device);
  }

  // Starts a GetDeviceState or a PreviewDevice of dev-1; its status lands in answers_.
  void startCall(bool preview) {
    Call& call = calls_.emplace_back();
    // Longer than the 30 s the test may wait for the held calls, so that none of them ends by its
    // deadline while it is being counted.
    call.context.set_deadline(std::chrono::system_clock::now() + 60s);
    if (preview) {
      call.preview.set_device_id("dev-1");
      client_->async()->PreviewDevice(&call.context, &call.preview, &call.previewAnswer, answers_.keep());
    } else {
      call.state.set_device_id("dev-1");
      client_->async()->GetDeviceState(&call.context, &call.state, &call.stateAnswer, answers_.keep());
    }
  }

  struct Call {
    grpc::ClientContext context;
    fleetpb::GetDeviceStateRequest state;
    fleetpb::GetDeviceStateResponse stateAnswer;
    fleetpb::PreviewDeviceRequest preview;
    fleetpb::PreviewDeviceResponse previewAnswer;
  };

  // gRPC keeps pointers into a Call until it finishes. emplace_back on a deque leaves the earlier
  // elements where they are; a vector would have to move them.
  std::deque<Call> calls_;
  corvane::testing::CallStatuses answers_;
};

TEST_F(FleetCallsInProgressTest, BothCallsShareTheBoundAndTheCallsBeyondItAreRefusedAtOnce) {
  constexpr int kBeyond = 40;
  store_.holdCalls("FindDevice");
  // 128 + 40 = 168 calls, the odd ones previews: 84 of each kind. Neither kind reaches 128 alone,
  // so there are refusals only if both draw on one count.
  for (int i = 0; i < kMaxFleetCallsInProgress + kBeyond; ++i) startCall(i % 2 == 1);

  ASSERT_TRUE(answers_.await(kBeyond)) << answers_.all().size() << " answered";
  // Admitted calls reach the Store in their own time, so their number is polled rather than read
  // once.
  ASSERT_TRUE(corvane::testing::eventually(
      [&] { return store_.heldCalls("FindDevice") == static_cast<std::size_t>(kMaxFleetCallsInProgress); }, 30s));
  EXPECT_EQ(answers_.all().size(), static_cast<std::size_t>(kBeyond));
  for (const grpc::Status& status : answers_.all()) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), "too many fleet calls in progress; try again later");
  }
  EXPECT_EQ(server_.callsInProgress(), kMaxFleetCallsInProgress);

  store_.releaseCalls("FindDevice");
  ASSERT_TRUE(answers_.await(static_cast<std::size_t>(kMaxFleetCallsInProgress + kBeyond)));
  const auto all = answers_.all();
  for (std::size_t i = kBeyond; i < all.size(); ++i) {
    EXPECT_NE(all[i].error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << all[i].error_message();
  }
  // A client can have its status a moment before the server counts the call as ended, hence the
  // polling.
  EXPECT_TRUE(corvane::testing::eventually([&] { return server_.callsInProgress() == 0; }, 10s));
  grpc::ClientContext context;
  fleetpb::GetDeviceStateRequest request;
  request.set_device_id("dev-1");
  fleetpb::GetDeviceStateResponse response;
  EXPECT_TRUE(client_->GetDeviceState(&context, request, &response).ok());
}

}  // namespace
}  // namespace corvane::fleet
