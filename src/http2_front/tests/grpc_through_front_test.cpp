// gRPC clients (the C++ library's own) talking to the gRPC server through the front.
#include <gmock/gmock.h>
#include <grpcpp/client_context.h>

#include <future>
#include <set>
#include <thread>

#include "http2_front/tests/test_peers.h"
#include "testing/raw_grpc.h"

namespace corvane::http2_front::testing {
namespace {

namespace reconfigpb = corvane::reconfig::v1;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using corvane::testing::askReflection;
using corvane::testing::messageOfSize;
using corvane::testing::rawUnary;

// Each test makes calls with the gRPC C++ client over front_.channel() and checks both ends: the
// status the client is given and what the service behind the front recorded in seen(). An empty
// seen() is how a test shows that a call was refused before it reached a handler. GoogleTest
// builds a new fixture for each test, so every test has its own front and the counts in seen()
// start at zero.
class GrpcThroughFrontTest : public ::testing::Test {
 protected:
  FrontUnderTest front_;
};

TEST_F(GrpcThroughFrontTest, NoopReachesTheServiceOverPriorKnowledge) {
  auto stub = reconfigpb::Reconfig::NewStub(front_.channel());
  grpc::ClientContext context;
  reconfigpb::NoopResponse response;
  const grpc::Status status = stub->Noop(&context, reconfigpb::NoopRequest(), &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(front_.service().seen().size(), 1u);
  EXPECT_THAT(front_.serveErrors(), ::testing::IsEmpty());
}

TEST_F(GrpcThroughFrontTest, PathsOutsideTheRoutesGet404AndRoutedUnknownServicesUnimplemented) {
  const struct {
    std::string method;
    std::string message;  // gRPC's text: for an HTTP 404 it is the client's, else the server's
  } cases[] = {
      {"/corvane.reconfig.v1.ReconfigX/Noop", ""},
      {std::string(kReflectionV1Path), "Received http2 header with status: 404"},
      {"/other.Service/Call", "Received http2 header with status: 404"},
  };
  for (const auto& c : cases) {
    const grpc::Status status = rawUnary(front_.channel(), c.method, "");
    // The code cannot tell the cases apart, because the client library also turns an HTTP 404 into
    // UNIMPLEMENTED. Only the message shows whether the front or the gRPC server answered.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.method;
    EXPECT_EQ(status.error_message(), c.message) << c.method;
  }
  EXPECT_THAT(front_.service().seen(), ::testing::IsEmpty());
}

TEST_F(GrpcThroughFrontTest, CompressedMessagesAreRefusedBeforeTheyAreInflated) {
  auto stub = reconfigpb::Reconfig::NewStub(front_.channel());
  grpc::ClientContext context;
  context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id(std::string(4096, 'd'));  // large enough for gzip to be used
  reconfigpb::ReconfigureDeviceResponse response;
  const grpc::Status status = stub->ReconfigureDevice(&context, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // UNIMPLEMENTED is also what an unknown method gives, so the text is what pins the refusal on
  // the compression.
  EXPECT_EQ(status.error_message(), "Compression algorithm 'gzip' is disabled.");
  EXPECT_TRUE(front_.service().seen().empty());
}

TEST_F(GrpcThroughFrontTest, MetadataStatusDetailsAndTrailersPassUnchanged) {
  auto stub = reconfigpb::Reconfig::NewStub(front_.channel());
  grpc::ClientContext context;
  context.AddMetadata("x-request-id", "req-17");
  // The "-bin" suffix lets a metadata value hold arbitrary bytes. The length 4 must be given: the
  // value begins with a zero byte, and without a length the string would be empty.
  context.AddMetadata("x-blob-bin", std::string("\x00\x01\xfe\xff", 4));
  reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id(std::string(4096, 'd'));
  reconfigpb::ReconfigureDeviceResponse response;
  const grpc::Status status = stub->ReconfigureDevice(&context, request, &response);

  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no device " + std::string(4096, 'd'));
  // The literal is split because a, b and c are hex digits: written together, they would be read
  // as part of the \x03 escape.
  EXPECT_EQ(status.error_details(), std::string("\x08\x05\x12\x03"
                                                "abc",
                                                7));
  // A multimap keeps repeated keys, so a trailer delivered twice fails the comparison below
  // instead of being merged.
  std::multimap<std::string, std::string> trailers;
  for (const auto& [key, value] : context.GetServerTrailingMetadata()) {
    // The keys and values are views with a length and no promised terminator, so both are copied
    // by size. This also keeps the zero byte inside the binary value.
    const std::string name(key.data(), key.size());
    if (name.starts_with("echo-")) trailers.emplace(name, std::string(value.data(), value.size()));
  }
  EXPECT_THAT(trailers, UnorderedElementsAre(Pair("echo-x-request-id", "req-17"),
                                             Pair("echo-x-blob-bin", std::string("\x00\x01\xfe\xff", 4))));
}

TEST_F(GrpcThroughFrontTest, TheClientsDeadlineReachesTheService) {
  auto stub = reconfigpb::Reconfig::NewStub(front_.channel());
  {
    // A ClientContext serves one call only, so each call gets its own in its own scope.
    grpc::ClientContext context;
    reconfigpb::NoopResponse response;
    ASSERT_TRUE(stub->Noop(&context, reconfigpb::NoopRequest(), &response).ok());
  }
  const auto before = std::chrono::system_clock::now();
  const auto deadline = before + std::chrono::seconds(30);
  {
    grpc::ClientContext context;
    context.set_deadline(deadline);
    reconfigpb::NoopResponse response;
    ASSERT_TRUE(stub->Noop(&context, reconfigpb::NoopRequest(), &response).ok());
  }
  // The first call returned before the second began, so seen[0] is the one without a deadline and
  // seen[1] the one with it.
  const std::vector<RecordingReconfig::Seen> seen = front_.service().seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].deadline, std::chrono::system_clock::time_point::max()) << "no deadline was set";
  // grpc-timeout carries the time left, so the service's deadline is the
  // client's, give or take the moments of the trip.
  EXPECT_GT(seen[1].deadline, before + std::chrono::seconds(25));
  // The service adds the time left to its own clock on arrival, so its deadline can fall slightly
  // after the client's: 30 s left, read 0.2 s later, gives 30.2 s. The second of slack covers
  // that.
  EXPECT_LE(seen[1].deadline, deadline + std::chrono::seconds(1));
  EXPECT_EQ(seen[1].metadata.count("grpc-timeout"), 0u) << "gRPC keeps grpc-timeout out of the metadata";
}

TEST_F(GrpcThroughFrontTest, AClientsCancellationReachesTheService) {
  auto stub = reconfigpb::Reconfig::NewStub(front_.channel());
  grpc::ClientContext context;
  reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id("wait-for-cancel");
  // The stub call blocks until the call ends, so it runs on another thread while this one cancels
  // it.
  auto call = std::async(std::launch::async, [&] {
    reconfigpb::ReconfigureDeviceResponse response;
    return stub->ReconfigureDevice(&context, request, &response);
  });
  // Cancelling before the handler is running could end the call on the way, and the service would
  // then have no cancellation to see.
  ASSERT_TRUE(front_.service().waitForWaitingCall(std::chrono::seconds(60)));
  context.TryCancel();  // the client sends RST_STREAM(CANCEL); the front passes it on
  // The client library reports CANCELLED by itself, so this alone says nothing about the service;
  // the next check does.
  EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(front_.service().waitForCancellation(std::chrono::seconds(60)));
}

TEST_F(GrpcThroughFrontTest, MessagesOverOneHundredMebibytesAreRefused) {
  const struct {
    std::size_t size;
    grpc::StatusCode code;
  } cases[] = {
      {static_cast<std::size_t>(kGrpcMessageLimit), grpc::StatusCode::OK},
      {static_cast<std::size_t>(kGrpcMessageLimit) + 1, grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  // The limit is inclusive: a message of exactly kGrpcMessageLimit bytes passes and one byte more
  // is refused. The single entry in seen() afterwards is the first case.
  for (const auto& c : cases) {
    const std::string request = messageOfSize(c.size);
    ASSERT_EQ(request.size(), c.size);
    const grpc::Status status = rawUnary(front_.channel(), std::string(kNoopPath), request);
    EXPECT_EQ(status.error_code(), c.code) << c.size << ": " << status.error_message();
  }
  EXPECT_EQ(front_.service().seen().size(), 1u);
}

TEST_F(GrpcThroughFrontTest, SixtyFourConcurrentCallsShareOneConnection) {
  constexpr int kCalls = 64;
  // Noop calls are held until 64 are in the service together, so they can succeed only if the
  // front carries all of them at the same time.
  front_.service().holdUntilConcurrent(kCalls);
  auto stub = reconfigpb::Reconfig::NewStub(front_.channel());
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // Each blocking call needs its own thread. They share the stub by reference, which gRPC
    // allows, and it outlives them because every future is awaited below.
    calls.push_back(std::async(std::launch::async, [&stub] {
      grpc::ClientContext context;
      reconfigpb::NoopResponse response;
      return stub->Noop(&context, reconfigpb::NoopRequest(), &response);
    }));
  }
  for (auto& call : calls) {
    const grpc::Status status = call.get();
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  // The peer is the caller's address as the gRPC server sees it. A second connection from the
  // front would have another port and so add a second entry.
  std::set<std::string> peers;
  for (const auto& seen : front_.service().seen()) peers.insert(seen.peer);
  EXPECT_EQ(front_.service().seen().size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(peers.size(), 1u) << "one client connection, so one connection to the gRPC server";
}

TEST_F(GrpcThroughFrontTest, ReflectionListsServicesAndFindsFilesBySymbolOnOneStream) {
  const auto answers = askReflection(front_.channel(), "corvane.reconfig.v1.Reconfig");
  // This must stop the test, since answers is dereferenced from here on.
  ASSERT_TRUE(answers) << "the reflection stream failed";
  // The list comes from the gRPC server, so it names the v1 reflection service even though the
  // front answers kReflectionV1Path with 404.
  EXPECT_THAT(answers->services,
              UnorderedElementsAre("corvane.reconfig.v1.Reconfig", "grpc.reflection.v1alpha.ServerReflection",
                                   "grpc.reflection.v1.ServerReflection"));
  EXPECT_EQ(answers->fileName, "corvane/reconfig/v1/reconfig_service.proto");
  EXPECT_EQ(answers->package, "corvane.reconfig.v1");
  EXPECT_THAT(answers->methodsOfFirstService, ElementsAre("Noop", "ReconfigureDevice"));
}

}  // namespace
}  // namespace corvane::http2_front::testing
