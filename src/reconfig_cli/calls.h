#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <memory>
#include <string>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "reconfig_cli/command_line.h"

namespace corvane::reconfigcli {

// A cleartext channel to the server at `server` ("host:port"), for every
// call a command makes, whatever the number of threads calling.
std::shared_ptr<grpc::Channel> serverChannel(const std::string& server);

// One ReconfigureDevice call for `deviceId` within `timeout`: its status and,
// when it succeeded, the server's answer.
struct ReconfigureAnswer {
  grpc::Status status;
  corvane::reconfig::v1::ReconfigureDeviceResponse response;
};
ReconfigureAnswer reconfigureDevice(corvane::reconfig::v1::Reconfig::StubInterface& stub, const std::string& deviceId,
                                    std::chrono::seconds timeout);

// Calls Noop or ReconfigureDevice on the server within the invocation's
// time-out. Prints the answer in its proto3 JSON form, one line on standard
// output, or "Error: <CODE>: <message>" on standard error, the code by its
// canonical name ("Error: NOT_FOUND: device d-1 not found"; only the code when
// the message is empty). Gives the call's gRPC status code as the exit status.
int callServer(const Invocation& invocation);

}  // namespace corvane::reconfigcli
