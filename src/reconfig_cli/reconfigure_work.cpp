#include "reconfig_cli/reconfigure_work.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <memory>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"

namespace corvane::reconfigcli {

namespace reconfigpb = corvane::reconfig::v1;

DeviceWork reconfigureWork(const std::string& server, std::chrono::seconds timeout) {
  std::shared_ptr<reconfigpb::Reconfig::Stub> stub =
      reconfigpb::Reconfig::NewStub(grpc::CreateChannel(server, grpc::InsecureChannelCredentials()));
  return [stub, timeout](const std::string& deviceId) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + timeout);
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id(deviceId);
    reconfigpb::ReconfigureDeviceResponse answer;
    const grpc::Status status = stub->ReconfigureDevice(&context, request, &answer);
    if (!status.ok()) return failedOutcome(status);
    DeviceOutcome outcome;
    if (answer.device_was_reconfigured()) {
      outcome.kind = OutcomeKind::Changed;
      outcome.fields["configId"] = answer.device_config_id();
    } else {
      outcome.kind = OutcomeKind::Unchanged;
    }
    return outcome;
  };
}

}  // namespace corvane::reconfigcli
