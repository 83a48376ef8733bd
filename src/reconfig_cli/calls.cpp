/*
 * Makes a blocking gRPC call to the server and turns its outcome into output and an exit status.
 * callServer builds a stub on a new channel, sends Noop or the device request, and hands status
 * and answer to report, which prints one or the other. reconfigureDevice can also be used alone,
 * with a stub of the caller's, and prints nothing.
 */
#include "reconfig_cli/calls.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <cstdio>
#include <optional>
#include <string>

#include "errors/error.h"
#include "reconfig_cli/error_line.h"
#include "reconfig_cli/terminal_text.h"

namespace corvane::reconfigcli {
namespace {

namespace reconfigpb = corvane::reconfig::v1;

// Every field, even when false or empty, under its JSON (lowerCamelCase) name.
std::optional<std::string> jsonLine(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(message, &json, options).ok()) return std::nullopt;
  return withJsonControlsEscaped(json) + "\n";
}

// The answer is looked at only after an OK status. Otherwise the code itself is returned, for
// example 5 for NOT_FOUND.
int report(const grpc::Status& status, const google::protobuf::Message& answer) {
  if (!status.ok()) {
    printError(statusText(status));
    return static_cast<int>(status.error_code());
  }
  const auto json = jsonLine(answer);
  if (!json) {
    printError("the answer has no JSON form");
    // The call succeeded but nothing can be printed, so the result is 13 (INTERNAL) and not 0.
    return static_cast<int>(grpc::StatusCode::INTERNAL);
  }
  std::fputs(json->c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

std::shared_ptr<grpc::Channel> serverChannel(const std::string& server) {
  return grpc::CreateChannel(server, grpc::InsecureChannelCredentials());
}

ReconfigureAnswer reconfigureDevice(reconfigpb::Reconfig::StubInterface& stub, const std::string& deviceId,
                                    std::chrono::seconds timeout) {
  // A ClientContext serves a single call, so each call makes its own.
  grpc::ClientContext context;
  // gRPC takes a point in time, not a duration; the time-out starts counting here.
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id(deviceId);
  ReconfigureAnswer answer;
  answer.status = stub.ReconfigureDevice(&context, request, &answer.response);
  return answer;
}

int callServer(const Invocation& invocation) {
  // The stub shares ownership of the channel, so the temporary returned by serverChannel lives as
  // long as the stub.
  const auto stub = reconfigpb::Reconfig::NewStub(serverChannel(invocation.server));
  if (invocation.command == Command::Noop) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + invocation.timeout);
    reconfigpb::NoopResponse answer;
    const grpc::Status status = stub->Noop(&context, reconfigpb::NoopRequest(), &answer);
    return report(status, answer);
  }
  // Every command other than Noop ends up here, so callers must pass only Noop or Reconfigure.
  const ReconfigureAnswer answer = reconfigureDevice(*stub, invocation.deviceId, invocation.timeout);
  return report(answer.status, answer.response);
}

}  // namespace corvane::reconfigcli
