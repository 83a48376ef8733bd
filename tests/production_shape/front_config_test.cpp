// The shipped nginx configuration as the production shape test rewrites it:
// every address it runs with is the shipped file's own, replaced, and a
// shipped file that no longer holds one of them stops the test. Then the
// routes it passes on to a replica, with nginx running it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "testing/running_server.h"
#include "corvane/fleet/v1/fleet_service.grpc.pb.h"
#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "production_shape/nginx_front.h"
#include "testing/raw_grpc.h"

namespace corvane::productionshape {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string shipped() {
  std::ifstream in(NGINX_CONFIG);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FrontConfig, ReplacesEachReplicaAddressAndTheListenPortOfTheShippedFile) {
  const std::string original = shipped();
  const std::string rewritten = rewriteFrontConfig(original, {41001, 41002, 41003}, 41000);

  for (const char* line : {"    server 127.0.0.1:41001 max_fails=1 fail_timeout=10s;\n",
                           "    server 127.0.0.1:41002 max_fails=1 fail_timeout=10s;\n",
                           "    server 127.0.0.1:41003 max_fails=1 fail_timeout=10s;\n",
                           "    listen 127.0.0.1:41000 http2;\n"}) {
    EXPECT_THAT(rewritten, HasSubstr(line));
  }
  for (const char* gone : {"127.0.0.1:3101", "127.0.0.1:3102", "127.0.0.1:3103", "listen 3000"}) {
    EXPECT_THAT(rewritten, Not(HasSubstr(gone)));
  }
  // Nothing else changed: the lengths differ by the rewritten text alone (each port one digit longer, and the
  // listen line's "3000" now "127.0.0.1:41000").
  EXPECT_EQ(rewritten.size(), original.size() + 3 * 1 + 11);
}

TEST(FrontConfig, RefusesAShippedFileThatNoLongerHoldsWhatItReplaces) {
  std::string drifted = shipped();
  drifted.replace(drifted.find("server 127.0.0.1:3102 "), 22, "server 127.0.0.1:3202 ");
  try {
    rewriteFrontConfig(drifted, {41001, 41002, 41003}, 41000);
    FAIL() << "a drifted file was rewritten";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "deploy/nginx/corvane.conf no longer holds \"server 127.0.0.1:3102 \" exactly once");
  }

  std::string twice = shipped() + "server { listen 3000 http2; }\n";
  EXPECT_THROW(rewriteFrontConfig(twice, {41001, 41002, 41003}, 41000), std::runtime_error);
}

// The shipped file run by nginx in front of one server (as all three replicas):
// the Fleet service's calls reach it, other paths under the same prefix do not.
TEST(FrontConfig, RoutesTheFleetServiceToTheReplicas) {
  fakes::FakeStore store;
  corvane::store::v1::Device device;
  device.set_id("dev-on");
  device.set_config_id("config-7");
  store.putDevice(device);
  fakes::LoopbackServer peers{{&store}};
  testing::RunningServer server({{"STORE_URL", "http://" + peers.address()}, {"TZ", "UTC"}});
  const auto port = static_cast<std::uint16_t>(server.port());
  NginxFront front(NGINX_CONFIG, {port, port, port});
  auto channel = grpc::CreateChannel(front.address(), grpc::InsecureChannelCredentials());

  const auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(30); };
  auto fleet = corvane::fleet::v1::Fleet::NewStub(channel);
  for (const std::string id : {"dev-on", "dev-unknown"}) {
    grpc::ClientContext context;
    context.set_deadline(deadline());
    corvane::fleet::v1::GetDeviceStateRequest request;
    request.set_device_id(id);
    corvane::fleet::v1::GetDeviceStateResponse response;
    const grpc::Status status = fleet->GetDeviceState(&context, request, &response);
    if (id == "dev-on") {
      ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << front.log();
      EXPECT_EQ(response.config_id(), "config-7");
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
      EXPECT_EQ(status.error_message(), "device dev-unknown not found");
    }
  }
  {  // The Reconfig service is routed as before.
    grpc::ClientContext context;
    context.set_deadline(deadline());
    corvane::reconfig::v1::NoopResponse response;
    ASSERT_TRUE(corvane::reconfig::v1::Reconfig::NewStub(channel)
                    ->Noop(&context, corvane::reconfig::v1::NoopRequest(), &response)
                    .ok());
  }
  // A longer service name is nginx's 404 (UNIMPLEMENTED to gRPC clients), never sent to a replica.
  EXPECT_EQ(testing::rawUnary(channel, "/corvane.fleet.v1.FleetX/GetDeviceState", "").error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  const std::string access = front.accessLog();
  const std::string replica = "127.0.0.1:" + std::to_string(port);
  EXPECT_THAT(access, HasSubstr("/corvane.fleet.v1.Fleet/GetDeviceState 200 " + replica + " 200\n"));
  EXPECT_THAT(access, HasSubstr("/corvane.reconfig.v1.Reconfig/Noop 200 " + replica + " 200\n"));
  EXPECT_THAT(access, HasSubstr("/corvane.fleet.v1.FleetX/GetDeviceState 404 - -\n"));
}

}  // namespace
}  // namespace corvane::productionshape
