#include "store_client/checked_store_stub.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

#include "corvane/store/v1/device_ops.pb.h"
#include "reconfig/reconfig_grpc_server.h"
#include "store_client/file_upload.h"
#include "testing/log_capture.h"

namespace corvane::storeclient {
namespace {

namespace storepb = corvane::store::v1;

// What a scripted Store answers one method with: a status and, maybe, the
// bytes of one message, whatever they hold.
struct Answer {
  grpc::Status status = grpc::Status::OK;
  std::optional<std::string> bytes{};
};

// A Store on loopback that answers each method with scripted bytes, so that
// it can send what no well-behaved Store would.
class ScriptedBytesStore final : public grpc::CallbackGenericService {
 public:
  explicit ScriptedBytesStore(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  ~ScriptedBytesStore() override { server_->Shutdown(); }

  std::shared_ptr<grpc::Channel> channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }

 private:
  // Reads every request message, then answers.
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(Answer answer) : answer_(std::move(answer)) { StartRead(&request_); }
    void OnReadDone(bool ok) override {
      if (ok) {
        request_.Clear();
        StartRead(&request_);
        return;
      }
      if (!answer_.bytes) {
        Finish(answer_.status);
        return;
      }
      grpc::Slice slice(*answer_.bytes);
      response_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&response_);
    }
    void OnWriteDone(bool) override { Finish(answer_.status); }
    void OnDone() override { delete this; }

   private:
    Answer answer_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
  };

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    const std::string method = context->method().substr(context->method().rfind('/') + 1);
    const auto it = answers_.find(method);
    return new Reactor(it == answers_.end() ? Answer{grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")} : it->second);
  }

  std::map<std::string, Answer> answers_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A FindDeviceResponse whose device id is `id`, as bytes.
std::string deviceAnswer(const std::string& id) {
  storepb::FindDeviceResponse response;
  response.mutable_device()->set_id(id);
  return response.SerializeAsString();
}

// The same bytes with the id's four letters replaced by bytes that are not UTF-8.
std::string withInvalidUtf8(std::string bytes) {
  bytes.replace(bytes.find("ABCD"), 4, "\xff\xfe\xfd\xfc");
  return bytes;
}

TEST(CheckedStoreStub, AnAnswerThatDoesNotDecodeIsInternal) {
  const std::string whole = deviceAnswer("ABCD-device");
  struct Case {
    std::string name;
    Answer answer;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"truncated", {grpc::Status::OK, whole.substr(0, whole.size() - 3)}, grpc::StatusCode::INTERNAL,
       "the Store's answer to FindDevice does not decode as its message"},
      {"invalid UTF-8 in a text field", {grpc::Status::OK, withInvalidUtf8(whole)}, grpc::StatusCode::INTERNAL,
       "the Store's answer to FindDevice does not decode as its message"},
      {"OK without a message", {grpc::Status::OK, std::nullopt}, grpc::StatusCode::INTERNAL,
       "the Store answered FindDevice with status OK but no message"},
      {"a peer's own status", {grpc::Status(grpc::StatusCode::NOT_FOUND, "no device"), std::nullopt},
       grpc::StatusCode::NOT_FOUND, "no device"},
      {"a peer's own UNIMPLEMENTED", {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not here"), std::nullopt},
       grpc::StatusCode::UNIMPLEMENTED, "not here"},
      {"a good answer", {grpc::Status::OK, whole}, grpc::StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    ScriptedBytesStore store({{"FindDevice", c.answer}});
    CheckedStoreStub stub(store.channel());
    grpc::ClientContext context;
    storepb::FindDeviceResponse response;
    const grpc::Status status = stub.FindDevice(&context, storepb::FindDeviceRequest(), &response);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    if (status.ok()) {
      EXPECT_EQ(response.device().id(), "ABCD-device");
    }
  }
}

TEST(CheckedStoreStub, AnUploadAnswerThatDoesNotDecodeIsInternal) {
  storepb::StreamUploadedFileResponse good;
  good.mutable_file_info()->set_id("ABCD-file");
  const std::string whole = good.SerializeAsString();
  struct Case {
    std::string name;
    Answer answer;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"truncated", {grpc::Status::OK, whole.substr(0, whole.size() - 2)}, grpc::StatusCode::INTERNAL,
       "the Store's answer to StreamUploadedFile does not decode as its message"},
      {"invalid UTF-8 in a text field", {grpc::Status::OK, withInvalidUtf8(whole)}, grpc::StatusCode::INTERNAL,
       "the Store's answer to StreamUploadedFile does not decode as its message"},
      {"a good answer", {grpc::Status::OK, whole}, grpc::StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    ScriptedBytesStore store(
        {{"FindFileInfos", {grpc::Status(grpc::StatusCode::NOT_FOUND, "no file"), std::nullopt}},
         {"StreamUploadedFile", c.answer}});
    CheckedStoreStub stub(store.channel());
    testing::LogCapture capture;
    const auto file = GenerateFileFromContents(CallContext::background(), stub, GeneratedFile::of("x.lua", "return 1"),
                                               capture.logger().component("util"));
    if (c.code == grpc::StatusCode::OK) {
      ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().message();
      EXPECT_EQ(file->id(), "ABCD-file");
      continue;
    }
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_EQ(file.error().peerCode(), c.code) << c.name;
    EXPECT_EQ(file.error().toGrpcStatus().error_message(), c.message) << c.name;
    EXPECT_THAT(capture.linesWith("Failed"),
                ::testing::ElementsAre("level=warning msg=\"Failed receiving final file info response\" "
                                       "component=util error=\"INTERNAL: " +
                                       c.message + "\"\n"))
        << c.name;
  }
}

TEST(CheckedStoreStub, TheFailingStepLogsAndAnswersInternal) {
  const std::string whole = deviceAnswer("ABCD-device");
  ScriptedBytesStore store({{"FindDevice", {grpc::Status::OK, whole.substr(0, whole.size() - 1)}}});
  testing::LogCapture capture;
  const reconfig::ReconfigGrpcServer server(CallContext::background(), nullptr, nullptr,
                                            std::make_shared<CheckedStoreStub>(store.channel()), capture.logger());
  reconfig::reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id("dev-1");
  const auto answer = server.reconfigureDevice(CallContext::background(), request);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().toGrpcStatus().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(capture.linesWith("Failed"),
            std::vector<std::string>{
                "level=error msg=\"Failed looking up device\" component=ReconfigGrpcServer device=dev-1 "
                "error=\"INTERNAL: the Store's answer to FindDevice does not decode as its message\"\n"});
}

}  // namespace
}  // namespace corvane::storeclient
