// v1 reflection on a server built like the production one: every request
// gets, byte for byte, the answer that gRPC's own v1alpha reflection gives
// (the two versions have the same messages under other names).
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/server.h>

#include <string>
#include <vector>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "http2_front/grpc_upstream.h"
#include "testing/raw_grpc.h"

namespace corvane::grpc_reflection {
namespace {

namespace v1 = grpc::reflection::v1;
using ::testing::ElementsAre;

// gRPC's method path, "/package.Service/Method", needed because the calls here go by path and not
// through a generated stub.
constexpr const char* kV1Path = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

class NoopReconfig final : public corvane::reconfig::v1::Reconfig::Service {};

class ReflectionV1Test : public ::testing::Test {
 protected:
  ReflectionV1Test() {
    auto built = http2_front::buildGrpcServer({&service_});
    // The build result carries its own error message; throwing stops the test here, as a
    // constructor cannot use the ASSERT macros.
    if (!built.ok()) throw std::runtime_error(built.error().message());
    server_ = std::move(built.value());
  }
  ~ReflectionV1Test() override { server_->Shutdown(); }

  // The answers of one stream on `path` to `requests`, sent one at a time.
  std::vector<std::string> ask(const std::string& path, const std::vector<std::string>& requests) {
    // Messages travel as serialized bytes, so one list of requests can go to either version's path
    // and the answers can be compared undecoded.
    testing::RawStream stream(server_->InProcessChannel(grpc::ChannelArguments()), path);
    std::vector<std::string> answers;
    // Each early exit returns a shorter list; the callers' size checks turn that into a failure
    // before any indexing.
    if (!stream.started()) return answers;
    for (const std::string& request : requests) {
      if (!stream.write(request)) break;
      auto answer = stream.read();
      if (!answer) break;
      answers.push_back(*answer);
    }
    // The stream must also end with an OK status, even when some of the answers on it were errors.
    EXPECT_TRUE(stream.finish().ok()) << path;
    return answers;
  }

  // Declared before server_ so that it is destroyed after it, as the server was built with its
  // address.
  NoopReconfig service_;
  std::unique_ptr<grpc::Server> server_;
};

std::string request(const std::string& text) {
  const std::string bytes = testing::reflectionRequest(text);
  // Empty bytes are accepted only for empty text; from any other text they count as a failed
  // conversion.
  EXPECT_FALSE(bytes.empty() && !text.empty()) << text;
  return bytes;
}

// The order of requests is part of the test. An answer may depend on what the stream has already
// sent, as with Device after FindDeviceResponse, so both services get the same sequence, each on a
// fresh stream.
TEST_F(ReflectionV1Test, AnswersEveryRequestAsTheV1alphaServiceDoes) {
  const std::vector<std::string> requests = {
      request(R"(host: "h" list_services: "")"),
      request(R"(file_by_filename: "corvane/reconfig/v1/reconfig_service.proto")"),
      request(R"(file_containing_symbol: "corvane.store.v1.FindDeviceResponse")"),
      request(R"(file_containing_symbol: "corvane.store.v1.Device")"),  // its file was sent just before
      request(R"(file_containing_symbol: "grpc.reflection.v1.ServerReflection")"),
      request(R"(file_containing_symbol: "no.such.Symbol")"),
      request(R"(file_by_filename: "no/such/file.proto")"),
      request(R"(all_extension_numbers_of_type: "google.protobuf.FieldOptions")"),
      request(R"(all_extension_numbers_of_type: "no.such.Type")"),
      request(R"(file_containing_extension { containing_type: "google.protobuf.FieldOptions" extension_number: 1 })"),
      request(R"(file_containing_extension { containing_type: "no.such.Type" extension_number: 1 })"),
      request(R"(host: "only a host")"),
  };
  // The v1alpha answers are the reference. Checking that they are complete first keeps a broken
  // reference stream from being taken for a fault in v1.
  const std::vector<std::string> alpha = ask(std::string(testing::kReflectionV1alphaPath), requests);
  ASSERT_EQ(alpha.size(), requests.size()) << "the v1alpha service must answer every request";
  const std::vector<std::string> answers = ask(kV1Path, requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    v1::ServerReflectionResponse mine;
    // The v1alpha bytes parse as a v1 message because the two share their field numbers and types.
    // The parsed forms serve the failure text, while the comparison is on raw bytes.
    v1::ServerReflectionResponse theirs;
    ASSERT_TRUE(mine.ParseFromString(answers[i]));
    ASSERT_TRUE(theirs.ParseFromString(alpha[i]));
    EXPECT_EQ(answers[i], alpha[i]) << "request " << i << "\nv1:      " << mine.ShortDebugString()
                                    << "\nv1alpha: " << theirs.ShortDebugString();
  }
}

TEST_F(ReflectionV1Test, ListsTheServicesOfTheServerAndDescribesItself) {
  const std::vector<std::string> answers =
      ask(kV1Path, {request(R"(list_services: "")"),
                    request(R"(file_containing_symbol: "grpc.reflection.v1.ServerReflection")")});
  ASSERT_EQ(answers.size(), 2u);
  v1::ServerReflectionResponse listing;
  ASSERT_TRUE(listing.ParseFromString(answers[0]));
  std::vector<std::string> names;
  for (const auto& service : listing.list_services_response().service()) names.push_back(service.name());
  // Checks which services are listed, each exactly once, but leaves their order open.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("corvane.reconfig.v1.Reconfig",
                                                     "grpc.reflection.v1alpha.ServerReflection",
                                                     "grpc.reflection.v1.ServerReflection"));

  v1::ServerReflectionResponse file;
  ASSERT_TRUE(file.ParseFromString(answers[1]));
  // The reflection schema has no imports, and the listing before it on this stream sent no files,
  // so exactly one file is due.
  ASSERT_EQ(file.file_descriptor_response().file_descriptor_proto_size(), 1);
  google::protobuf::FileDescriptorProto descriptor;
  ASSERT_TRUE(descriptor.ParseFromString(file.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(descriptor.name(), "grpc/reflection/v1/reflection.proto");
  ASSERT_EQ(descriptor.service_size(), 1);
  EXPECT_EQ(descriptor.service(0).name(), "ServerReflection");
  std::vector<std::string> methods;
  for (const auto& method : descriptor.service(0).method()) methods.push_back(method.name());
  // The schema served must declare the same method that kV1Path calls, and no other.
  EXPECT_THAT(methods, ElementsAre("ServerReflectionInfo"));
}

}  // namespace
}  // namespace corvane::grpc_reflection
