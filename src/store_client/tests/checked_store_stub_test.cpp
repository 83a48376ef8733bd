/*
 * Checks that answer bytes which cannot be read as the expected message come out as INTERNAL with
 * a text naming the method, while a status sent by the peer itself passes through unchanged. Each
 * case scripts the raw answers in a ScriptedBytesStore, puts a CheckedStoreStub on its channel and
 * compares code and message. The first test calls FindDevice directly; the second goes through
 * GenerateFileFromContents, so it also covers the upload stream and the line logged on failure.
 * Answers are built as valid messages first and damaged afterwards, so that each failure has one
 * known cause.
 */
#include "store_client/checked_store_stub.h"

#include <grpcpp/client_context.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

#include "corvane/store/v1/device_ops.pb.h"
#include "store_client/file_upload.h"
#include "testing/log_capture.h"
#include "testing/scripted_bytes_store.h"

namespace corvane::storeclient {
namespace {

namespace storepb = corvane::store::v1;

using corvane::testing::ScriptedBytesStore;
using Answer = corvane::testing::ScriptedAnswer;

// A FindDeviceResponse whose device id is `id`, as bytes.
std::string deviceAnswer(const std::string& id) {
  storepb::FindDeviceResponse response;
  response.mutable_device()->set_id(id);
  return response.SerializeAsString();
}

// The same bytes with the id's four letters replaced by bytes that are not UTF-8.
std::string withInvalidUtf8(std::string bytes) {
  // Four bytes replace four, so the length prefixes around the id stay right and the text check
  // alone can fail. `bytes` must contain "ABCD": otherwise find() gives npos and replace() throws
  // std::out_of_range.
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
  // The id is the last thing serialized, so cutting three bytes leaves 8 of the 11 letters its
  // length prefix announces. The two peer statuses guard the other side: an error without a
  // message must not be mistaken for an undecodable answer.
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
    // Store, stub and context are new for each case; a grpc::ClientContext may serve one call
    // only.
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
  // The cut leaves 7 of the 9 announced letters of "ABCD-file".
  const Case cases[] = {
      {"truncated", {grpc::Status::OK, whole.substr(0, whole.size() - 2)}, grpc::StatusCode::INTERNAL,
       "the Store's answer to StreamUploadedFile does not decode as its message"},
      {"invalid UTF-8 in a text field", {grpc::Status::OK, withInvalidUtf8(whole)}, grpc::StatusCode::INTERNAL,
       "the Store's answer to StreamUploadedFile does not decode as its message"},
      {"a good answer", {grpc::Status::OK, whole}, grpc::StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    // The look-up's NOT_FOUND means that no such file is kept, which sends
    // GenerateFileFromContents on to the upload, where the answer under test is given.
    ScriptedBytesStore store(
        {{"FindFileInfos", {grpc::Status(grpc::StatusCode::NOT_FOUND, "no file"), std::nullopt}},
         {"StreamUploadedFile", c.answer}});
    CheckedStoreStub stub(store.channel());
    testing::LogCapture capture;
    const auto file = syncWait(GenerateFileFromContents(
        CallContext::background(), stub, GeneratedFile::of("x.lua", "return 1"), capture.logger().component("util")));
    if (c.code == grpc::StatusCode::OK) {
      ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().message();
      EXPECT_EQ(file->id(), "ABCD-file");
      continue;
    }
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_EQ(file.error().peerCode(), c.code) << c.name;
    EXPECT_EQ(file.error().toGrpcStatus().error_message(), c.message) << c.name;
    // ElementsAre demands exactly one "Failed" line. The code's name is part of the literal
    // because every failing case in this table expects INTERNAL; a case with another code would
    // need its own name here.
    EXPECT_THAT(capture.linesWith("Failed"),
                ::testing::ElementsAre("level=warning msg=\"Failed receiving final file info response\" "
                                       "component=util error=\"INTERNAL: " +
                                       c.message + "\"\n"))
        << c.name;
  }
}

}  // namespace
}  // namespace corvane::storeclient
