// The standard gRPC health service of the built server, asked by a gRPC
// client through the front: Check, server reflection's listing, and a Watch
// that sees a stop drain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "testing/running_server.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "testing/health_check.h"

namespace corvane::app {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
namespace reflectionpb = grpc::reflection::v1alpha;

class HealthTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return {{"STORE_URL", "http://" + peers.address()}, {"TZ", "UTC"}}; }

  fakes::FakeStore store;
  fakes::LoopbackServer peers{{&store}};
};

TEST_F(HealthTest, CheckAnswersThroughTheFront) {
  testing::RunningServer server(env());
  auto stub = Health::NewStub(server.channel());
  for (const auto& c : testing::servingServerHealthCases()) {
    const auto answer = testing::checkHealth(*stub, c.service);
    EXPECT_EQ(answer.code, c.code) << c.service << ": " << answer.message;
    EXPECT_EQ(answer.status, c.status) << c.service;
  }
}

TEST_F(HealthTest, ReflectionListsTheHealthService) {
  testing::RunningServer server(env());
  auto stub = reflectionpb::ServerReflection::NewStub(server.channel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto stream = stub->ServerReflectionInfo(&context);
  reflectionpb::ServerReflectionRequest request;
  request.set_list_services("*");
  ASSERT_TRUE(stream->Write(request));
  reflectionpb::ServerReflectionResponse response;
  ASSERT_TRUE(stream->Read(&response));
  std::vector<std::string> names;
  for (const auto& service : response.list_services_response().service()) names.push_back(service.name());
  EXPECT_THAT(names, Contains("grpc.health.v1.Health"));
  EXPECT_THAT(names, Contains("corvane.reconfig.v1.Reconfig"));

  // And the file that defines it, as grpcurl asks before it calls.
  request.set_file_containing_symbol("grpc.health.v1.Health");
  ASSERT_TRUE(stream->Write(request));
  ASSERT_TRUE(stream->Read(&response));
  ASSERT_EQ(response.file_descriptor_response().file_descriptor_proto_size(), 1);
  EXPECT_THAT(response.file_descriptor_response().file_descriptor_proto(0), HasSubstr("grpc/health/v1/health.proto"));
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(HealthTest, AWatchSeesNotServingWhenAStopDrainsAndEnds) {
  auto environment = env();
  environment["DRAIN_TIMEOUT"] = "20";
  testing::RunningServer server(environment);
  auto stub = Health::NewStub(server.channel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  HealthCheckRequest request;
  auto watch = stub->Watch(&context, request);
  HealthCheckResponse response;
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);

  server.process().sendSignal(SIGINT);
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
  EXPECT_FALSE(watch->Read(&response));
  const grpc::Status status = watch->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();

  // The stream held the connection no longer: the drain ends without
  // waiting out its 20 s.
  const auto result = server.process().wait(std::chrono::seconds(15));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("level=info msg=\"Draining HTTP2 connections\"\n"));
  EXPECT_THAT(result.err, Not(HasSubstr("still open")));
}

}  // namespace
}  // namespace corvane::app
