// The shipped nginx configuration passes the standard gRPC health service on
// to the replicas: a gRPC client's Check through nginx reaches each of them.
#include <grpcpp/create_channel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/tests/running_server.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "production_shape/nginx_front.h"

namespace corvane::productionshape {
namespace {

using ::testing::HasSubstr;
using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

TEST(HealthThroughNginx, ChecksReachEveryReplicaThroughTheShippedConfiguration) {
  fakes::FakeStore store;
  fakes::LoopbackServer peers{{&store}};
  std::vector<std::unique_ptr<testing::RunningServer>> replicas;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    replicas.push_back(std::make_unique<testing::RunningServer>(
        std::map<std::string, std::string>{{"STORE_URL", "http://" + peers.address()}, {"TZ", "UTC"}}));
    ports.push_back(static_cast<std::uint16_t>(replicas.back()->port()));
  }
  NginxFront front(NGINX_CONFIG, ports);
  auto stub = Health::NewStub(grpc::CreateChannel(front.address(), grpc::InsecureChannelCredentials()));

  const struct {
    std::string service;
    grpc::StatusCode code;
    HealthCheckResponse::ServingStatus status;
  } cases[] = {
      {"", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
      {"corvane.reconfig.v1.Reconfig", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
      {"corvane.nothing.v1.Nothing", grpc::StatusCode::NOT_FOUND, HealthCheckResponse::UNKNOWN},
  };
  // Round robin: three rounds of three checks pass each case to every replica once.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      HealthCheckRequest request;
      request.set_service(c.service);
      HealthCheckResponse response;
      const grpc::Status status = stub->Check(&context, request, &response);
      EXPECT_EQ(status.error_code(), c.code) << c.service << ": " << status.error_message();
      EXPECT_EQ(response.status(), c.status) << c.service;
    }
  }
  const std::string accessLog = front.accessLog();
  for (const std::uint16_t port : ports) {
    EXPECT_THAT(accessLog, HasSubstr("/grpc.health.v1.Health/Check 200 127.0.0.1:" + std::to_string(port)))
        << accessLog;
  }
}

}  // namespace
}  // namespace corvane::productionshape
