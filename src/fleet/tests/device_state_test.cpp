// GetDeviceState against the fake Store on loopback: what it answers, what it
// asks the Store, and what it logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/store/v1/device_ops.pb.h"
#include "fleet/tests/fleet_fixture.h"

namespace corvane::fleet {
namespace {

using ::testing::ElementsAre;
namespace storepb = corvane::store::v1;

// Sends GetDeviceState through a real client and server to a fake Store that holds three devices:
// one on a configuration, one whose config_id was never set and one where it was set to an empty
// string. Each test calls get() and then compares the answer with the requests the Store recorded
// and the lines the server logged. Those records grow with every call in a test, so the checks
// count calls from the start of the test, except where the log is cleared in between.
class DeviceStateTest : public FleetFixture {
 protected:
  DeviceStateTest() {
    storepb::Device onConfig;
    onConfig.set_id("dev-on");
    onConfig.set_config_id("config-7");
    store_.putDevice(onConfig);
    storepb::Device onNone;
    onNone.set_id("dev-none");
    store_.putDevice(onNone);
    storepb::Device emptyConfig;
    emptyConfig.set_id("dev-empty");
    emptyConfig.set_config_id("");
    store_.putDevice(emptyConfig);
  }

  struct Answer {
    grpc::Status status;
    fleetpb::GetDeviceStateResponse response;
  };
  // The default deadline is evaluated anew at each call, so it is 30 s from that call and not from
  // the start of the test.
  Answer get(const std::string& deviceId, std::chrono::system_clock::time_point deadline =
                                              std::chrono::system_clock::now() + std::chrono::seconds(30)) {
    grpc::ClientContext context;
    context.set_deadline(deadline);
    fleetpb::GetDeviceStateRequest request;
    request.set_device_id(deviceId);
    Answer answer;
    answer.status = client_->GetDeviceState(&context, request, &answer.response);
    return answer;
  }
};

TEST_F(DeviceStateTest, AnswersTheConfigurationTheStoreRecordsForTheDevice) {
  const struct {
    std::string device;
    std::optional<std::string> config;
  } cases[] = {
      {"dev-on", "config-7"},
      {"dev-none", std::nullopt},
      {"dev-empty", std::nullopt},  // an empty id names no configuration
  };
  for (const auto& c : cases) {
    const Answer answer = get(c.device);
    ASSERT_TRUE(answer.status.ok()) << c.device << ": " << answer.status.error_message();
    EXPECT_EQ(answer.response.device_id(), c.device);
    EXPECT_EQ(answer.response.has_config_id(), c.config.has_value()) << c.device;
    // Reading an unset config_id gives an empty string, so this check alone could not tell unset
    // from empty; the has_config_id check above does.
    EXPECT_EQ(answer.response.config_id(), c.config.value_or("")) << c.device;
  }
  // One FindDevice per call and nothing else: a read changes nothing.
  EXPECT_THAT(store_.methods(), ElementsAre("FindDevice", "FindDevice", "FindDevice"));
  // The full list of lines: a successful look-up logs its trace line and nothing more.
  EXPECT_THAT(capture_.lines(),
              ElementsAre("level=trace msg=\"GetDeviceState()\" component=FleetGrpcServer device=dev-on\n",
                          "level=trace msg=\"GetDeviceState()\" component=FleetGrpcServer device=dev-none\n",
                          "level=trace msg=\"GetDeviceState()\" component=FleetGrpcServer device=dev-empty\n"));
}

TEST_F(DeviceStateTest, CarriesTheCallersDeadlineToTheStore) {
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(20);
  ASSERT_TRUE(get("dev-on", deadline).status.ok());
  const auto calls = store_.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].deadline.has_value());
  // The deadline travels as time remaining and is worked out again on arrival, so it comes close
  // to the caller's but not exactly to it.
  EXPECT_LT(std::chrono::abs(*calls[0].deadline - deadline), std::chrono::seconds(2));
}

TEST_F(DeviceStateTest, StoreFailuresPassThroughWithTheirStatus) {
  // An empty id is no special case: the Store is asked and its NOT_FOUND comes back, with two
  // spaces in the message where the id would stand.
  const struct {
    std::string device;
    std::optional<grpc::Status> injected;  // none: the Store's own answer
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"dev-unknown", std::nullopt, grpc::StatusCode::NOT_FOUND, "device dev-unknown not found"},
      {"", std::nullopt, grpc::StatusCode::NOT_FOUND, "device  not found"},
      {"dev-on", grpc::Status(grpc::StatusCode::UNAVAILABLE, "store down"), grpc::StatusCode::UNAVAILABLE,
       "store down"},
      {"dev-on", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "too slow"), grpc::StatusCode::DEADLINE_EXCEEDED,
       "too slow"},
      {"dev-on", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"), grpc::StatusCode::PERMISSION_DENIED, "no"},
  };
  // Numbers the FindDevice calls from 1. Each get() makes exactly one, so failing calls `call` to
  // `call` hits this case only. Cases without an injected failure must be counted too, or the
  // later numbers would be off.
  int call = 0;
  for (const auto& c : cases) {
    ++call;
    if (c.injected) store_.failCalls("FindDevice", *c.injected, call, call);
    // Leaves only this case's lines, which are then compared as a full list: the trace line and
    // one error line.
    capture_.clear();
    const Answer answer = get(c.device);
    EXPECT_EQ(answer.status.error_code(), c.code) << call;
    EXPECT_EQ(answer.status.error_message(), c.message) << call;
    EXPECT_THAT(capture_.lines(),
                ElementsAre("level=trace msg=\"GetDeviceState()\" component=FleetGrpcServer device=" + c.device + "\n",
                            "level=error msg=\"Failed looking up device\" component=FleetGrpcServer device=" +
                                c.device + " error=\"" + statusCodeName(c.code) + ": " + c.message + "\"\n"))
        << call;
  }
  // The id goes to the Store as asked, the empty one too.
  std::vector<std::string> asked;
  // Five cases, five requests: a failed look-up, UNAVAILABLE included, is not tried again.
  for (const auto& request : store_.requests<storepb::FindDeviceRequest>("FindDevice")) asked.push_back(request.id());
  EXPECT_THAT(asked, ElementsAre("dev-unknown", "", "dev-on", "dev-on", "dev-on"));
}

}  // namespace
}  // namespace corvane::fleet
