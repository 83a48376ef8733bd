// The shipped nginx configuration passes the standard gRPC health service on
// to the replicas: a gRPC client's Check through nginx reaches each of them.
#include <grpcpp/create_channel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "testing/running_server.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "production_shape/nginx_front.h"
#include "testing/health_check.h"

namespace corvane::productionshape {
namespace {

using ::testing::HasSubstr;
using grpc::health::v1::Health;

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

  const auto cases = testing::servingServerHealthCases();
  // Round robin: as many rounds as replicas pass each case to every replica once.
  for (std::size_t round = 0; round < ports.size(); ++round) {
    for (const auto& c : cases) {
      const auto answer = testing::checkHealth(*stub, c.service);
      EXPECT_EQ(answer.code, c.code) << c.service << ": " << answer.message;
      EXPECT_EQ(answer.status, c.status) << c.service;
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
