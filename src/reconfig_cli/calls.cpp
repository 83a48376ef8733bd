#include "reconfig_cli/calls.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <cstdio>
#include <optional>
#include <string>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "errors/error.h"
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

int report(const grpc::Status& status, const google::protobuf::Message& answer) {
  if (!status.ok()) {
    const std::string line = "Error: " + escapedForTerminal(statusText(status)) + "\n";
    std::fputs(line.c_str(), stderr);
    return static_cast<int>(status.error_code());
  }
  const auto json = jsonLine(answer);
  if (!json) {
    std::fputs("Error: the answer has no JSON form\n", stderr);
    return static_cast<int>(grpc::StatusCode::INTERNAL);
  }
  std::fputs(json->c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int callServer(const Invocation& invocation) {
  const auto stub =
      reconfigpb::Reconfig::NewStub(grpc::CreateChannel(invocation.server, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + invocation.timeout);
  if (invocation.command == Command::Noop) {
    reconfigpb::NoopResponse answer;
    const grpc::Status status = stub->Noop(&context, reconfigpb::NoopRequest(), &answer);
    return report(status, answer);
  }
  reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id(invocation.deviceId);
  reconfigpb::ReconfigureDeviceResponse answer;
  const grpc::Status status = stub->ReconfigureDevice(&context, request, &answer);
  return report(status, answer);
}

}  // namespace corvane::reconfigcli
