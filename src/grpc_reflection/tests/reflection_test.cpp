// Server reflection on a server it is added to as the application adds it, in
// both versions of the protocol: streams of several requests, each answer checked
// whole.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/client_context.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "corvane/store/v1/device.pb.h"
#include "grpc_reflection/reflection.h"
#include "grpc_reflection/tests/versions.h"

namespace corvane::grpc_reflection {
namespace {

using ::testing::ElementsAre;

// The generated base class answers each method with UNIMPLEMENTED, which is enough here: the tests
// ask about the service's name and schema and do not call it.
class NoopReconfig final : public corvane::reconfig::v1::Reconfig::Service {};

// A server with reflection added, serving a Reconfig that does nothing.
class TestServer {
 public:
  TestServer() {
    // The store's schemas are linked in only when something uses them.
    EXPECT_EQ(corvane::store::v1::Device::descriptor()->file()->name(), "corvane/store/v1/device.proto");
    grpc::ServerBuilder builder;
    // Registered before reflection is added; the listings below expect Reconfig ahead of the two
    // reflection services.
    builder.RegisterService(&service_);
    addReflection(builder);
    server_ = builder.BuildAndStart();
    // BuildAndStart reports failure by returning null. A constructor cannot use the ASSERT macros,
    // so the throw is what keeps a test from going on without a server.
    if (!server_) throw std::runtime_error("cannot build the gRPC server");
  }
  // Ends the calls still running while service_ is alive; it is destroyed after server_.
  ~TestServer() { server_->Shutdown(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Connects within the process, so the server needs no listening port and tests cannot collide
  // over one.
  std::shared_ptr<grpc::Channel> channel() { return server_->InProcessChannel(grpc::ChannelArguments()); }

 private:
  // Must stay declared before server_. The builder was given its address without ownership, and
  // members are destroyed in reverse order, so the service outlives the server that points to it.
  NoopReconfig service_;
  std::unique_ptr<grpc::Server> server_;
};

// The answers of one stream to `requests`, each sent once the answer to the
// one before was read; checks that every answer echoes its request and that
// the stream ends well once the client closes it.
template <typename V>
std::vector<typename V::Response> ask(TestServer& server, const std::vector<typename V::Request>& requests) {
  auto stub = V::Service::NewStub(server.channel());
  grpc::ClientContext context;
  // Bounds the blocking reads and writes below: a server that leaves a request unanswered makes
  // the test fail after a minute instead of hanging it.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto stream = stub->ServerReflectionInfo(&context);
  std::vector<typename V::Response> answers;
  for (const auto& sent : requests) {
    typename V::Response answer;
    // A stream that breaks early leaves fewer answers than requests, so callers compare the sizes
    // before they index into the result.
    if (!stream->Write(sent) || !stream->Read(&answer)) break;
    EXPECT_EQ(answer.valid_host(), sent.host());
    // Compared as bytes, with the readable form only in the failure message.
    EXPECT_EQ(answer.original_request().SerializeAsString(), sent.SerializeAsString())
        << answer.original_request().ShortDebugString();
    answers.push_back(std::move(answer));
  }
  // Closes the client's side, which tells the server that no request follows and lets its handler
  // return.
  EXPECT_TRUE(stream->WritesDone());
  typename V::Response extra;
  // Reads to the end of the stream before Finish. The false result also proves that the server
  // sent no more than one answer per request.
  EXPECT_FALSE(stream->Read(&extra)) << "an answer to no request: " << extra.ShortDebugString();
  const grpc::Status status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  return answers;
}

// Each test gets a server of its own, and each call of expectAnswers opens one new stream on it,
// so the order of the cases is the order on the stream.
template <typename V>
class ReflectionTest : public ::testing::Test {
 protected:
  // Asks the requests of `cases` (request, summary of its answer) on one
  // stream and checks the summary of each answer.
  void expectAnswers(const std::vector<std::pair<std::string, std::string>>& cases) {
    std::vector<typename V::Request> requests;
    // request puts the version's name in place of "{v}", so one table serves both versions; the
    // expected text below gets the same treatment.
    for (const auto& c : cases) requests.push_back(request<V>(c.first));
    const auto answers = ask<V>(server_, requests);
    // Stops before the loop if the stream ended early, since answers[i] would then reach past the
    // end.
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // Uses the default pool of compiled-in schemas. Server and test share one process, so each
      // file's bytes are compared with the very descriptors linked into it.
      EXPECT_EQ(summary(answers[i]), forVersion<V>(cases[i].second)) << "request " << i << ": " << cases[i].first;
    }
  }

  TestServer server_;
};

// Runs every test of the suite once for v1alpha and once for v1.
TYPED_TEST_SUITE(ReflectionTest, Versions, VersionNames);

// The files of the store's Device, its imports after it, each once though
// two of them import redfish_enums.proto.
const std::string kDeviceFiles =
    "files: corvane/store/v1/device.proto, google/protobuf/timestamp.proto, corvane/store/v1/redfish_enums.proto, "
    "corvane/store/v1/redfish_ethernet_interface.proto, corvane/store/v1/redfish_ip.proto";
// The same three files stand in another order in kDeviceFiles, where the enums come ahead of the
// interface file. An answer starts with the file asked for, and its imports follow as they are
// reached from there.
const std::string kEthernetFiles =
    "files: corvane/store/v1/redfish_ethernet_interface.proto, corvane/store/v1/redfish_enums.proto, "
    "corvane/store/v1/redfish_ip.proto";
// A single name, as this file has no imports.
const std::string kReconfigFiles = "files: corvane/reconfig/v1/reconfig_service.proto";
const std::string kDescriptorFiles = "files: google/protobuf/descriptor.proto";

// Each answer holds what its request asks for and nothing that the stream
// sent before.
TYPED_TEST(ReflectionTest, AnswersEachRequestOfAStreamOnItsOwn) {
  // The order of the cases matters. The Reconfig and Device files are asked for repeatedly, by
  // symbol and by name, so a server that left out what it had already sent would give shorter
  // lists and fail. Errors stand between answers that succeed to show that a refused request
  // leaves the stream usable, and the last case asks for the first symbol once more.
  this->expectAnswers({
      {R"(host: "h1" file_containing_symbol: "corvane.reconfig.v1.Reconfig")", kReconfigFiles},
      {R"(file_containing_symbol: "corvane.store.v1.Device")", kDeviceFiles},
      // Sent just before as an import of device.proto.
      {R"(file_by_filename: "corvane/store/v1/redfish_ethernet_interface.proto")", kEthernetFiles},
      {R"(file_by_filename: "google/protobuf/timestamp.proto")", "files: google/protobuf/timestamp.proto"},
      {R"(host: "h2" file_containing_symbol: "corvane.reconfig.v1.Reconfig")", kReconfigFiles},
      {R"(file_containing_symbol: "corvane.store.v1.Device")", kDeviceFiles},
      {R"(file_containing_symbol: "no.such.Symbol")", "error 5: symbol not found: no.such.Symbol"},
      {R"(file_by_filename: "corvane/reconfig/v1/reconfig_service.proto")", kReconfigFiles},
      {R"(file_by_filename: "no/such/file.proto")", "error 5: file not found: no/such/file.proto"},
      {R"(file_by_filename: "")", "error 5: file not found: "},
      {R"(host: "h3" list_services: "")",
       "services: corvane.reconfig.v1.Reconfig, grpc.reflection.v1alpha.ServerReflection, "
       "grpc.reflection.v1.ServerReflection"},
      {R"(host: "only a host")", "error 12: empty request, or of a kind this server does not know"},
      {R"(file_containing_symbol: "grpc.reflection.{v}.ServerReflection")",
       "files: grpc/reflection/{v}/reflection.proto"},
      {R"(all_extension_numbers_of_type: "google.protobuf.FieldOptions")",
       "extensions of google.protobuf.FieldOptions:"},
      {R"(all_extension_numbers_of_type: "no.such.Type")", "error 5: message type not found: no.such.Type"},
      {R"(file_containing_extension { containing_type: "google.protobuf.FieldOptions" extension_number: 1 })",
       "error 5: extension not found: google.protobuf.FieldOptions has no extension 1"},
      {R"(file_containing_extension { containing_type: "no.such.Type" extension_number: 1 })",
       "error 5: message type not found: no.such.Type"},
      {R"(file_containing_symbol: "corvane.reconfig.v1.Reconfig")", kReconfigFiles},
  });
}

// Every kind of symbol leads to the file that declares it.
TYPED_TEST(ReflectionTest, FindsTheFileOfEveryKindOfSymbol) {
  // Symbols are full names without a leading dot. An enum value is scoped beside its enum, not
  // within it: RCT_Blade sits directly in corvane.store.v1, and TYPE_INT32 in FieldDescriptorProto
  // and not in its Type. An unknown member of a known parent, such as Reconfig.NoSuchMethod, is an
  // error and does not fall back to the parent's file.
  this->expectAnswers({
      {R"(file_containing_symbol: "corvane.reconfig.v1.NoopRequest.nothing")",
       "error 5: symbol not found: corvane.reconfig.v1.NoopRequest.nothing"},
      {R"(file_containing_symbol: "corvane.reconfig.v1.Reconfig.Noop")", kReconfigFiles},
      {R"(file_containing_symbol: "corvane.reconfig.v1.ReconfigureDeviceRequest")", kReconfigFiles},
      {R"(file_containing_symbol: "corvane.reconfig.v1.ReconfigureDeviceRequest.device_id")", kReconfigFiles},
      {R"(file_containing_symbol: "corvane.reconfig.v1.Reconfig.NoSuchMethod")",
       "error 5: symbol not found: corvane.reconfig.v1.Reconfig.NoSuchMethod"},
      {R"(file_containing_symbol: "corvane.store.v1.Device.owner")", kDeviceFiles},
      {R"(file_containing_symbol: "corvane.store.v1.Device.owner_team_id")", kDeviceFiles},
      {R"(file_containing_symbol: "corvane.store.v1.Device.MacAddrByInterfaceEntry")", kDeviceFiles},
      {R"(file_containing_symbol: "corvane.store.v1.RedfishEthernetInterface.DHCPv4")", kEthernetFiles},
      {R"(file_containing_symbol: "corvane.store.v1.RedfishChassisType")",
       "files: corvane/store/v1/redfish_enums.proto"},
      {R"(file_containing_symbol: "corvane.store.v1.RCT_Blade")", "files: corvane/store/v1/redfish_enums.proto"},
      {R"(file_containing_symbol: "google.protobuf.FieldDescriptorProto.Type")", kDescriptorFiles},
      {R"(file_containing_symbol: "google.protobuf.FieldDescriptorProto.TYPE_INT32")", kDescriptorFiles},
      {R"(file_containing_symbol: "google.protobuf.DescriptorProto.ExtensionRange.start")", kDescriptorFiles},
      {R"(file_containing_symbol: "grpc.reflection.{v}.ServerReflection.ServerReflectionInfo")",
       "files: grpc/reflection/{v}/reflection.proto"},
      {R"(file_containing_symbol: "grpc.reflection.{v}.ExtensionRequest.containing_type")",
       "files: grpc/reflection/{v}/reflection.proto"},
  });
}

// Reads the answers field by field instead of through summary, so the listing and the served
// schema are also checked independently of that helper.
TYPED_TEST(ReflectionTest, ListsTheServicesOfTheServerAndDescribesItself) {
  const auto answers = ask<TypeParam>(
      this->server_, {request<TypeParam>(R"(list_services: "")"),
                      request<TypeParam>(R"(file_containing_symbol: "grpc.reflection.{v}.ServerReflection")")});
  // Guards the indexing of answers[0] and answers[1] below.
  ASSERT_EQ(answers.size(), 2u);
  std::vector<std::string> names;
  for (const auto& service : answers[0].list_services_response().service()) names.push_back(service.name());
  // ElementsAre fixes the order and the count as well as the names. Both reflection services are
  // listed whichever version is asked.
  EXPECT_THAT(names, ElementsAre("corvane.reconfig.v1.Reconfig", "grpc.reflection.v1alpha.ServerReflection",
                                 "grpc.reflection.v1.ServerReflection"));

  // Exactly one file, because reflection.proto imports nothing.
  ASSERT_EQ(answers[1].file_descriptor_response().file_descriptor_proto_size(), 1);
  google::protobuf::FileDescriptorProto descriptor;
  ASSERT_TRUE(descriptor.ParseFromString(answers[1].file_descriptor_response().file_descriptor_proto(0)));
  // Each version must describe itself: a v1 stream asked for its own service returns the v1 file,
  // with the v1 package.
  EXPECT_EQ(descriptor.name(), forVersion<TypeParam>("grpc/reflection/{v}/reflection.proto"));
  EXPECT_EQ(descriptor.package(), forVersion<TypeParam>("grpc.reflection.{v}"));
  ASSERT_EQ(descriptor.service_size(), 1);
  EXPECT_EQ(descriptor.service(0).name(), "ServerReflection");
  std::vector<std::string> methods;
  for (const auto& method : descriptor.service(0).method()) methods.push_back(method.name());
  EXPECT_THAT(methods, ElementsAre("ServerReflectionInfo"));
}

TYPED_TEST(ReflectionTest, EndsAStreamThatTheClientClosesWithoutAsking) {
  // With no requests, ask goes straight to closing its side, so its own checks do most of the
  // work: no unasked answer arrives and the status is OK.
  EXPECT_TRUE(ask<TypeParam>(this->server_, {}).empty());
}

// The two versions answer the same requests with the same bytes (their
// messages differ only in their package).
TEST(ReflectionVersionsTest, AnswerAlike) {
  // A plain test, not a typed one, since it needs both versions on one server at the same time.
  TestServer server;
  // None of these texts contains "{v}", so both versions get identical questions; each is asked
  // for the v1 service's schema, for instance.
  const std::vector<std::string> requests = {
      R"(host: "h" list_services: "")",
      R"(file_by_filename: "corvane/reconfig/v1/reconfig_service.proto")",
      R"(file_containing_symbol: "corvane.store.v1.Device")",
      R"(file_containing_symbol: "grpc.reflection.v1.ServerReflection")",
      R"(file_containing_symbol: "no.such.Symbol")",
      R"(file_by_filename: "no/such/file.proto")",
      R"(all_extension_numbers_of_type: "google.protobuf.FieldOptions")",
      R"(all_extension_numbers_of_type: "no.such.Type")",
      R"(file_containing_extension { containing_type: "google.protobuf.FieldOptions" extension_number: 1 })",
      R"(file_containing_extension { containing_type: "no.such.Type" extension_number: 1 })",
      R"(host: "only a host")",
  };
  std::vector<V1alpha::Request> alphaRequests;
  std::vector<V1::Request> v1Requests;
  for (const std::string& text : requests) {
    alphaRequests.push_back(request<V1alpha>(text));
    v1Requests.push_back(request<V1>(text));
    // Confirms the premise of the comparison. Message type names are not part of the wire format,
    // so equal fields give equal bytes, and a difference found later comes from the answers and
    // not from the questions.
    EXPECT_EQ(alphaRequests.back().SerializeAsString(), v1Requests.back().SerializeAsString()) << text;
  }
  const auto alphaAnswers = ask<V1alpha>(server, alphaRequests);
  const auto v1Answers = ask<V1>(server, v1Requests);
  // Both streams must be complete; otherwise the loop would index past the shorter result.
  ASSERT_EQ(alphaAnswers.size(), requests.size());
  ASSERT_EQ(v1Answers.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The bytes decide; the summaries only make a mismatch readable.
    EXPECT_EQ(v1Answers[i].SerializeAsString(), alphaAnswers[i].SerializeAsString())
        << requests[i] << "\nv1:      " << summary(v1Answers[i]) << "\nv1alpha: " << summary(alphaAnswers[i]);
  }
}

}  // namespace
}  // namespace corvane::grpc_reflection
