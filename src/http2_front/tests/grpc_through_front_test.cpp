// gRPC clients (the C++ library's own) talking to the gRPC server through the front.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <future>
#include <set>
#include <thread>

#include "http2_front/grpc_upstream.h"
#include "http2_front/tests/test_peers.h"

namespace corvane::http2_front::testing {
namespace {

namespace reconfigpb = corvane::reconfig::v1;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

std::string toString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return {};
  std::string out;
  for (const grpc::Slice& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

grpc::ByteBuffer toBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// One unary call with the request as raw bytes.
grpc::Status rawUnary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                      const std::string& request, std::string* response = nullptr) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  grpc::ByteBuffer in = toBuffer(request);
  grpc::ByteBuffer out;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, method, grpc::StubOptions(), &in, &out, [&](grpc::Status s) { done.set_value(s); });
  grpc::Status status = done.get_future().get();
  if (response) *response = toString(out);
  return status;
}

// A bidirectional call with raw messages, one operation at a time.
class RawStream {
 public:
  RawStream(const std::shared_ptr<grpc::Channel>& channel, const std::string& method) : stub_(channel) {
    context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    call_ = stub_.PrepareCall(&context_, method, &queue_);
    call_->StartCall(this);
    started_ = next();
  }
  ~RawStream() {
    queue_.Shutdown();
    void* tag;
    bool ok;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  bool started() const { return started_; }
  bool write(const std::string& bytes) {
    grpc::ByteBuffer buffer = toBuffer(bytes);
    call_->Write(buffer, this);
    return next();
  }
  std::optional<std::string> read() {
    grpc::ByteBuffer buffer;
    call_->Read(&buffer, this);
    if (!next()) return std::nullopt;
    return toString(buffer);
  }
  grpc::Status finish() {
    call_->WritesDone(this);
    next();
    grpc::Status status;
    call_->Finish(&status, this);
    next();
    return status;
  }

 private:
  bool next() {
    void* tag = nullptr;
    bool ok = false;
    return queue_.Next(&tag, &ok) && ok;
  }

  grpc::GenericStub stub_;
  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool started_ = false;
};

// The v1alpha reflection messages, from the descriptors that grpc++_reflection
// carries (it installs no headers for them).
std::unique_ptr<google::protobuf::Message> reflectionMessage(const std::string& name) {
  const google::protobuf::Descriptor* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("grpc.reflection.v1alpha." + name);
  if (!descriptor) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

std::string reflectionRequest(const std::string& text) {
  auto request = reflectionMessage("ServerReflectionRequest");
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, request.get())) << text;
  return request->SerializeAsString();
}

// The response's one set oneof member, as a message.
const google::protobuf::Message& member(const google::protobuf::Message& response, const std::string& field) {
  const google::protobuf::FieldDescriptor* f = response.GetDescriptor()->FindFieldByName(field);
  return response.GetReflection()->GetMessage(response, f);
}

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
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.method;
    EXPECT_EQ(status.error_message(), c.message) << c.method;
  }
  EXPECT_THAT(front_.service().seen(), ::testing::IsEmpty());
}

TEST_F(GrpcThroughFrontTest, MetadataCompressionStatusDetailsAndTrailersPassUnchanged) {
  auto stub = reconfigpb::Reconfig::NewStub(front_.channel());
  grpc::ClientContext context;
  context.AddMetadata("x-request-id", "req-17");
  context.AddMetadata("x-blob-bin", std::string("\x00\x01\xfe\xff", 4));
  context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id(std::string(4096, 'd'));  // large enough for gzip to be used
  reconfigpb::ReconfigureDeviceResponse response;
  const grpc::Status status = stub->ReconfigureDevice(&context, request, &response);

  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no device " + std::string(4096, 'd'));
  EXPECT_EQ(status.error_details(), std::string("\x08\x05\x12\x03"
                                                "abc",
                                                7));
  std::multimap<std::string, std::string> trailers;
  for (const auto& [key, value] : context.GetServerTrailingMetadata()) {
    const std::string name(key.data(), key.size());
    if (name.starts_with("echo-")) trailers.emplace(name, std::string(value.data(), value.size()));
  }
  EXPECT_THAT(trailers, UnorderedElementsAre(Pair("echo-x-request-id", "req-17"),
                                             Pair("echo-x-blob-bin", std::string("\x00\x01\xfe\xff", 4))));
}

TEST_F(GrpcThroughFrontTest, TheClientsDeadlineReachesTheService) {
  auto stub = reconfigpb::Reconfig::NewStub(front_.channel());
  {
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
  const std::vector<RecordingReconfig::Seen> seen = front_.service().seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].deadline, std::chrono::system_clock::time_point::max()) << "no deadline was set";
  // grpc-timeout carries the time left, so the service's deadline is the
  // client's, give or take the moments of the trip.
  EXPECT_GT(seen[1].deadline, before + std::chrono::seconds(25));
  EXPECT_LE(seen[1].deadline, deadline + std::chrono::seconds(1));
  EXPECT_EQ(seen[1].metadata.count("grpc-timeout"), 0u) << "gRPC keeps grpc-timeout out of the metadata";
}

TEST_F(GrpcThroughFrontTest, AClientsCancellationReachesTheService) {
  auto stub = reconfigpb::Reconfig::NewStub(front_.channel());
  grpc::ClientContext context;
  reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id("wait-for-cancel");
  auto call = std::async(std::launch::async, [&] {
    reconfigpb::ReconfigureDeviceResponse response;
    return stub->ReconfigureDevice(&context, request, &response);
  });
  ASSERT_TRUE(front_.service().waitForWaitingCall(std::chrono::seconds(60)));
  context.TryCancel();  // the client sends RST_STREAM(CANCEL); the front passes it on
  EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(front_.service().waitForCancellation(std::chrono::seconds(60)));
}

// A NoopRequest of exactly `size` bytes: one unknown length-delimited field.
std::string noopRequestOfSize(std::size_t size) {
  std::size_t varint = 1;
  while (size - 1 - varint >= (std::size_t{1} << (7 * varint))) ++varint;
  const std::size_t length = size - 1 - varint;
  std::string out;
  out.push_back('\x0a');  // field 1, length-delimited
  for (std::size_t v = length;; v >>= 7) {
    out.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
    if (v < 0x80) break;
  }
  out.append(length, 'm');
  return out;
}

TEST_F(GrpcThroughFrontTest, MessagesOverOneHundredMebibytesAreRefused) {
  const struct {
    std::size_t size;
    grpc::StatusCode code;
  } cases[] = {
      {static_cast<std::size_t>(kMaxGrpcMessageBytes), grpc::StatusCode::OK},
      {static_cast<std::size_t>(kMaxGrpcMessageBytes) + 1, grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const auto& c : cases) {
    const std::string request = noopRequestOfSize(c.size);
    ASSERT_EQ(request.size(), c.size);
    const grpc::Status status = rawUnary(front_.channel(), std::string(kNoopPath), request);
    EXPECT_EQ(status.error_code(), c.code) << c.size << ": " << status.error_message();
  }
  EXPECT_EQ(front_.service().seen().size(), 1u);
}

TEST_F(GrpcThroughFrontTest, SixtyFourConcurrentCallsShareOneConnection) {
  constexpr int kCalls = 64;
  front_.service().holdUntilConcurrent(kCalls);
  auto stub = reconfigpb::Reconfig::NewStub(front_.channel());
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < kCalls; ++i) {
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
  std::set<std::string> peers;
  for (const auto& seen : front_.service().seen()) peers.insert(seen.peer);
  EXPECT_EQ(front_.service().seen().size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(peers.size(), 1u) << "one client connection, so one connection to the gRPC server";
}

TEST_F(GrpcThroughFrontTest, ReflectionListsServicesAndFindsFilesBySymbolOnOneStream) {
  ASSERT_NE(reflectionMessage("ServerReflectionRequest"), nullptr);
  RawStream stream(front_.channel(), std::string(kReflectionV1alphaPath));
  ASSERT_TRUE(stream.started());

  ASSERT_TRUE(stream.write(reflectionRequest(R"(host: "" list_services: "")")));
  std::optional<std::string> listing = stream.read();
  ASSERT_TRUE(listing);
  auto response = reflectionMessage("ServerReflectionResponse");
  ASSERT_TRUE(response->ParseFromString(*listing));
  const google::protobuf::Message& services = member(*response, "list_services_response");
  const google::protobuf::FieldDescriptor* serviceField = services.GetDescriptor()->FindFieldByName("service");
  std::vector<std::string> names;
  for (int i = 0; i < services.GetReflection()->FieldSize(services, serviceField); ++i) {
    const google::protobuf::Message& service = services.GetReflection()->GetRepeatedMessage(services, serviceField, i);
    names.push_back(service.GetReflection()->GetString(service, service.GetDescriptor()->FindFieldByName("name")));
  }
  EXPECT_THAT(names, UnorderedElementsAre("corvane.reconfig.v1.Reconfig", "grpc.reflection.v1alpha.ServerReflection"));

  ASSERT_TRUE(stream.write(reflectionRequest(R"(file_containing_symbol: "corvane.reconfig.v1.Reconfig")")));
  std::optional<std::string> file = stream.read();
  ASSERT_TRUE(file);
  ASSERT_TRUE(response->ParseFromString(*file));
  const google::protobuf::Message& files = member(*response, "file_descriptor_response");
  const google::protobuf::FieldDescriptor* protoField = files.GetDescriptor()->FindFieldByName("file_descriptor_proto");
  ASSERT_EQ(files.GetReflection()->FieldSize(files, protoField), 1);
  google::protobuf::FileDescriptorProto descriptor;
  ASSERT_TRUE(descriptor.ParseFromString(files.GetReflection()->GetRepeatedString(files, protoField, 0)));
  EXPECT_EQ(descriptor.name(), "corvane/reconfig/v1/reconfig_service.proto");
  EXPECT_EQ(descriptor.package(), "corvane.reconfig.v1");
  ASSERT_EQ(descriptor.service_size(), 1);
  std::vector<std::string> methods;
  for (const auto& method : descriptor.service(0).method()) methods.push_back(method.name());
  EXPECT_THAT(methods, ElementsAre("Noop", "ReconfigureDevice"));

  EXPECT_TRUE(stream.finish().ok());
}

}  // namespace
}  // namespace corvane::http2_front::testing
