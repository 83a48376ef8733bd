// ReconfigureDevice over the checked Store client, against a Store whose
// answer does not decode.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/store/v1/device_ops.pb.h"
#include "reconfig/reconfig_grpc_server.h"
#include "store_client/checked_store_stub.h"
#include "testing/log_capture.h"
#include "testing/scripted_bytes_store.h"

namespace corvane::reconfig {
namespace {

using corvane::testing::ScriptedBytesStore;

// A FindDeviceResponse whose device id is `id`, as bytes.
std::string deviceAnswer(const std::string& id) {
  // The generated class does the encoding, so these bytes are a well-formed answer until the test
  // cuts them.
  corvane::store::v1::FindDeviceResponse response;
  response.mutable_device()->set_id(id);
  return response.SerializeAsString();
}

TEST(UndecodableStoreAnswer, TheFailingStepLogsAndAnswersInternal) {
  const std::string whole = deviceAnswer("ABCD-device");
  // The transport reports OK, so decoding is the one thing that can fail. Protobuf puts a length
  // before a nested message: with the last byte cut off, the device's length still promises one
  // byte more than follows, and the parse fails.
  ScriptedBytesStore store({{"FindDevice", {grpc::Status::OK, whole.substr(0, whole.size() - 1)}}});
  testing::LogCapture capture;
  const ReconfigGrpcServer server(CallContext::background(), nullptr, nullptr,
                                  std::make_shared<storeclient::CheckedStoreStub>(store.channel()), capture.logger());
  reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id("dev-1");
  const auto answer = syncWait(server.reconfigureDevice(CallContext::background(), request));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().toGrpcStatus().error_code(), grpc::StatusCode::INTERNAL);
  // The whole list is compared, so a second "Failed" line would break the test as much as a
  // missing one. The logged device is dev-1, the id asked for, and not the ABCD-device in the
  // answer's bytes.
  EXPECT_EQ(capture.linesWith("Failed"),
            std::vector<std::string>{
                "level=error msg=\"Failed looking up device\" component=ReconfigGrpcServer device=dev-1 "
                "error=\"INTERNAL: the Store's answer to FindDevice does not decode as its message\"\n"});
}

}  // namespace
}  // namespace corvane::reconfig
