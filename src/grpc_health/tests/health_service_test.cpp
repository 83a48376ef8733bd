// The health service on a gRPC server beside another service: Check and
// Watch for the server, a registered service and an unknown one; the stop;
// the bound on Watch streams.
#include "grpc_health/health_service.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"

namespace corvane::grpc_health {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

constexpr const char* kReconfig = "corvane.reconfig.v1.Reconfig";

// Overrides no method, so any call would get the generated base's UNIMPLEMENTED. It only has to be
// registered, and the tests never call it.
class NoopReconfig final : public corvane::reconfig::v1::Reconfig::Service {};

class HealthServiceTest : public ::testing::Test {
 protected:
  // WatchStreamsSeeTheStopAndEnd opens three streams at once, one of them for an unknown name,
  // which takes a place too, so a smaller bound would refuse one of them.
  static constexpr std::size_t kMaxWatches = 3;

  HealthServiceTest() {
    grpc::ServerBuilder builder;
    builder.RegisterService(&reconfig_);
    builder.RegisterService(&health_);
    server_ = builder.BuildAndStart();
    // BuildAndStart reports failure by a null pointer, and gtest's ASSERT macros cannot be used in
    // a constructor, hence the throw.
    if (!server_) throw std::runtime_error("cannot build the gRPC server");
    stub_ = Health::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }

  struct Checked {
    grpc::StatusCode code;
    HealthCheckResponse::ServingStatus status;
  };
  // When the call fails, the response stays empty and its status reads UNKNOWN, the enum's zero
  // value. The NOT_FOUND cases expect exactly that pair.
  Checked check(const std::string& service) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    HealthCheckRequest request;
    request.set_service(service);
    HealthCheckResponse response;
    const grpc::Status status = stub_->Check(&context, request, &response);
    return {status.error_code(), response.status()};
  }

  // A Watch stream and its context.
  struct Watching {
    // Held by pointer because a ClientContext can be neither copied nor moved, while a Watching is
    // returned by value and kept in a vector. Declared before the reader, it is destroyed after
    // it, as the reader uses it to its end.
    std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
    std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> reader;

    // The next status sent, or UNKNOWN once the stream has ended.
    HealthCheckResponse::ServingStatus next() {
      HealthCheckResponse response;
      // UNKNOWN can mark the end because the service itself only sends SERVING, NOT_SERVING or
      // SERVICE_UNKNOWN.
      return reader->Read(&response) ? response.status() : HealthCheckResponse::UNKNOWN;
    }
  };
  Watching watch(const std::string& service) {
    Watching watching;
    watching.context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    HealthCheckRequest request;
    request.set_service(service);
    watching.reader = stub_->Watch(watching.context.get(), request);
    return watching;
  }

  // Polls because a stream leaves the service's list in OnDone, on a gRPC thread, possibly after
  // the client has already read the final status. Gives up after 20 seconds.
  bool openWatchesBecome(std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (health_.openWatches() != count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return health_.openWatches() == count;
  }

  // Both services are declared before server_, which does not own them, so that the server is
  // destroyed first and never outlives them.
  HealthService health_{{kReconfig}, kMaxWatches};
  NoopReconfig reconfig_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Health::Stub> stub_;
};

// "Reconfigure" begins with a registered name, so matching by prefix would show up here. After the
// stop an unknown name is still NOT_FOUND, because stopServing only rewrites the entries already
// in the map.
TEST_F(HealthServiceTest, CheckAnswersForTheServerAndEachRegisteredServiceAndNotFoundForOthers) {
  const struct {
    std::string service;
    grpc::StatusCode code;
    HealthCheckResponse::ServingStatus status;
  } cases[] = {
      {"", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
      {kReconfig, grpc::StatusCode::OK, HealthCheckResponse::SERVING},
      {"corvane.reconfig.v1.Reconfigure", grpc::StatusCode::NOT_FOUND, HealthCheckResponse::UNKNOWN},
      {"grpc.health.v1.Health", grpc::StatusCode::NOT_FOUND, HealthCheckResponse::UNKNOWN},
      {std::string(10000, 'x'), grpc::StatusCode::NOT_FOUND, HealthCheckResponse::UNKNOWN},
  };
  for (const auto& c : cases) {
    const Checked checked = check(c.service);
    EXPECT_EQ(checked.code, c.code) << c.service.substr(0, 40);
    EXPECT_EQ(checked.status, c.status) << c.service.substr(0, 40);
  }
  health_.stopServing();
  EXPECT_EQ(check("").status, HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(check(kReconfig).status, HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(check("other").code, grpc::StatusCode::NOT_FOUND);
}

TEST_F(HealthServiceTest, WatchStreamsSeeTheStopAndEnd) {
  Watching server = watch("");
  Watching reconfig = watch(kReconfig);
  Watching unknown = watch("corvane.other.v1.Other");
  // The first status is read from each stream before the stop. A stream that began after it would
  // see NOT_SERVING as its first message.
  EXPECT_EQ(server.next(), HealthCheckResponse::SERVING);
  EXPECT_EQ(reconfig.next(), HealthCheckResponse::SERVING);
  EXPECT_EQ(unknown.next(), HealthCheckResponse::SERVICE_UNKNOWN) << "and the stream stays open";
  ASSERT_TRUE(openWatchesBecome(3));

  health_.stopServing();
  EXPECT_EQ(server.next(), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(reconfig.next(), HealthCheckResponse::NOT_SERVING);
  // For the unknown name this is the first read since the stop: its status is still
  // SERVICE_UNKNOWN, which the client has seen, so the stream ends without another message.
  for (Watching* watching : {&server, &reconfig, &unknown}) {
    EXPECT_EQ(watching->next(), HealthCheckResponse::UNKNOWN) << "nothing more is sent";
    const grpc::Status status = watching->reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "the server is stopping");
  }
  EXPECT_TRUE(openWatchesBecome(0));

  // Begun after the stop, this stream gets its one status and its end in a single step and never
  // enters the list of open watches.
  Watching late = watch("");
  EXPECT_EQ(late.next(), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(late.next(), HealthCheckResponse::UNKNOWN);
  EXPECT_EQ(late.reader->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(HealthServiceTest, WatchStreamsBeyondTheBoundAreRefusedUntilOneEnds) {
  std::vector<Watching> open;
  for (std::size_t i = 0; i < kMaxWatches; ++i) {
    open.push_back(watch(""));
    // Reading the first status shows that the stream has taken its place. Without the wait, the
    // server might handle the refused Watch before one of these three.
    EXPECT_EQ(open.back().next(), HealthCheckResponse::SERVING);
  }
  Watching refused = watch("");
  EXPECT_EQ(refused.next(), HealthCheckResponse::UNKNOWN);
  const grpc::Status status = refused.reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "too many health watches");
  EXPECT_EQ(check("").status, HealthCheckResponse::SERVING) << "Check is not bounded by the watches";

  open.front().context->TryCancel();
  EXPECT_EQ(open.front().reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The place is freed in OnDone, which the client's CANCELLED does not wait for. Opening the next
  // stream before the count falls to 2 could get it refused.
  ASSERT_TRUE(openWatchesBecome(kMaxWatches - 1)) << "a cancelled stream is forgotten";
  Watching again = watch("");
  EXPECT_EQ(again.next(), HealthCheckResponse::SERVING);
  // Starts at 1 because stream 0 was cancelled above. The server's shutdown waits for calls still
  // open, so none is left running.
  for (std::size_t i = 1; i < open.size(); ++i) open[i].context->TryCancel();
  again.context->TryCancel();
}

TEST_F(HealthServiceTest, GrpcsOwnHealthServiceStaysOffAndTheSchemaIsRegisteredOnce) {
  // gRPC's built-in health service would answer under the same service name as the one tested
  // here.
  EXPECT_EQ(server_->GetHealthCheckService(), nullptr);
  // Two registrations of the schema would have ended the process at start.
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("grpc.health.v1.Health");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(), "grpc/health/v1/health.proto");
  EXPECT_EQ(service->method_count(), 2) << "Check and Watch";
}

}  // namespace
}  // namespace corvane::grpc_health
