/*
 * Builds the callables a rollout runs for its devices, each wrapping one gRPC call. The factories
 * make a stub once, and the lambdas they return hold it, so the devices share one stub and channel
 * however many threads call in. A failed call comes back as a status inside the result rather than
 * as an exception.
 */
#include "reconfig_cli/reconfigure_work.h"

#include <grpcpp/client_context.h>

#include "corvane/fleet/v1/fleet_service.grpc.pb.h"
#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "reconfig_cli/calls.h"

namespace corvane::reconfigcli {
namespace {

namespace reconfigpb = corvane::reconfig::v1;
namespace fleetpb = corvane::fleet::v1;

}  // namespace

DeviceWork reconfigureWork(const std::shared_ptr<grpc::Channel>& channel, std::chrono::seconds timeout) {
  // NewStub gives a unique_ptr. It is turned into a shared_ptr because std::function needs a
  // callable that can be copied.
  std::shared_ptr<reconfigpb::Reconfig::Stub> stub = reconfigpb::Reconfig::NewStub(channel);
  return [stub, timeout](const std::string& deviceId) {
    const ReconfigureAnswer answer = reconfigureDevice(*stub, deviceId, timeout);
    if (!answer.status.ok()) return failedOutcome(answer.status);
    DeviceOutcome outcome;
    if (answer.response.device_was_reconfigured()) {
      outcome.kind = OutcomeKind::Changed;
      outcome.fields["configId"] = answer.response.device_config_id();
    } else {
      outcome.kind = OutcomeKind::Unchanged;
    }
    return outcome;
  };
}

// The channel is held by nothing here after the return; the stub inside the returned work keeps it
// alive.
DeviceWork reconfigureWork(const std::string& server, std::chrono::seconds timeout) {
  return reconfigureWork(serverChannel(server), timeout);
}

ReannounceCall reannounceCall(const std::shared_ptr<grpc::Channel>& channel, std::chrono::seconds timeout) {
  std::shared_ptr<reconfigpb::Reconfig::Stub> stub = reconfigpb::Reconfig::NewStub(channel);
  return [stub, timeout](const std::string& deviceId) {
    const ReconfigureAnswer answer = reconfigureDevice(*stub, deviceId, timeout);
    // The response fields are copied whatever the status, so they carry meaning only when the
    // status is OK.
    return Reannouncement{answer.status, answer.response.device_was_reconfigured(),
                          answer.response.device_config_id()};
  };
}

DeviceStateCall deviceStateCall(const std::shared_ptr<grpc::Channel>& channel, std::chrono::seconds timeout) {
  std::shared_ptr<fleetpb::Fleet::Stub> stub = fleetpb::Fleet::NewStub(channel);
  return [stub, timeout](const std::string& deviceId) {
    // A ClientContext serves a single call, so each device gets a new one. The deadline is a point
    // in time, worked out here and not in the factory, so that a device started late still has the
    // whole timeout.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + timeout);
    fleetpb::GetDeviceStateRequest request;
    request.set_device_id(deviceId);
    fleetpb::GetDeviceStateResponse response;
    DeviceState state;
    state.status = stub->GetDeviceState(&context, request, &response);
    // On a failed call, or an answer without a config id, configId keeps its default; the status
    // tells the two apart.
    if (state.status.ok() && response.has_config_id()) state.configId = response.config_id();
    return state;
  };
}

}  // namespace corvane::reconfigcli
