/*
 * Decides which lambdas are deployed to a device and runs those of the device reconfiguration
 * trigger type over its configuration. runLambdas changes the configuration it is given in place,
 * so the lambdas form a chain in the order of the Store's answer. upsertEndpoint stores an
 * endpoint that the Store does not have yet.
 */
#include "corvane/store/v1/endpoint_ops.pb.h"
#include "corvane/store/v1/lambda_ops.pb.h"
#include "device_json/json_reader.h"
#include "device_json/json_writer.h"
#include "reconfig/peer_call.h"
#include "reconfig/reconfig_grpc_server.h"
#include "stringarray/stringarray.h"

namespace corvane::reconfig {

using Stub = storepb::Store::StubInterface;

bool ReconfigGrpcServer::shouldDeployToDevice(const storepb::Lambda& lambda, const storepb::Device& device) {
  const storepb::LambdaRunAt& runAt = lambda.run_at();
  switch (runAt.run_at_case()) {
    // The flag counts as well as the case: all_devices set to false deploys nowhere.
    case storepb::LambdaRunAt::kAllDevices: return runAt.all_devices();
    case storepb::LambdaRunAt::kDeviceId: return runAt.device_id() == device.id();
    case storepb::LambdaRunAt::kDevicesWithTagIds: {
      if (!runAt.devices_with_tag_ids()) return false;
      // With tags a and b on the device, a lambda asking for a and b passes and one asking for a
      // and c does not. An empty list of tags passes.
      const std::vector<std::string> deviceTags(device.tag_ids().begin(), device.tag_ids().end());
      for (const auto& tag : runAt.tag_ids()) {
        if (!stringarray::Contains(deviceTags, tag)) return false;
      }
      return true;
    }
    case storepb::LambdaRunAt::kControlPlane:
    case storepb::LambdaRunAt::RUN_AT_NOT_SET: return false;
  }
  return false;
}

Status ReconfigGrpcServer::runLambdas(const CallContext& context, devicepb::DeviceConfig& config,
                                      const std::string& deviceId) const {
  log_.trace("runLambdas()");

  storepb::FindLambdasRequest request;
  request.mutable_filter()->set_trigger_type_id(std::string(kDeviceReconfigTriggerTypeId));
  auto lambdas = callPeer(context, *storeClient_, &Stub::FindLambdas, request);
  if (!lambdas.ok()) {
    log_.withError(lambdas.error()).error("Failed loading lambdas");
    return lambdas.error();
  }
  if (lambdas->lambdas_size() > 0 && lambdaClient_ == nullptr) {
    // Storing the configuration without the lambdas' revision would be wrong.
    return Error::local(grpc::StatusCode::FAILED_PRECONDITION,
                        "device reconfig lambdas exist but no Lambda service is configured (LAMBDA_URL)");
  }

  std::string event;
  // The event is written anew for each lambda, since the previous answer may have changed
  // `config`.
  for (const storepb::Lambda& lambda : lambdas->lambdas()) {
    // {"config":<the configuration>,"deviceId":"<id>"}, written compactly.
    event.assign(R"({"config":)");
    if (Status written = devicejson::appendJson(config, event); !written.ok()) return written;
    event.append(R"(,"deviceId":)");
    if (!devicejson::appendJsonString(deviceId, event)) {
      const Error error = Error::local("json: invalid UTF-8 in device id");
      log_.withError(error).error("Failed marshaling event");
      return error;
    }
    event.push_back('}');

    lambdapb::RunLambdaRequest run;
    run.set_lambda_id(lambda.id());
    run.set_event_json(event);
    auto answer = callPeer(context, *lambdaClient_, &lambdapb::Lambda::StubInterface::RunLambda, run);
    if (!answer.ok()) return answer.error();
    // A lambda that answers without an event leaves the configuration as it was, and the next one
    // gets the same input.
    if (!answer->has_event_json() || answer->event_json().empty()) continue;
    // The answer is read straight into `config`. After a failure here its content must not be
    // used; generateConfig returns the error and drops it.
    if (Status read = devicejson::readJson(answer->event_json(), config); !read.ok()) {
      log_.withError(read.error()).error("Failed unmarshaling lambda response");
      return read;
    }
  }
  return {};
}

Status ReconfigGrpcServer::upsertEndpoint(const CallContext& context, const storepb::Endpoint& endpoint) const {
  storepb::FindEndpointRequest find;
  find.set_id(endpoint.id());
  auto found = callPeer(context, *storeClient_, &Stub::FindEndpoint, find);
  // An endpoint already stored is left as it is, even if the published fields differ.
  if (found.ok()) return {};
  // Only NOT_FOUND shows that the endpoint is missing; after another error, creating it would rest
  // on a guess.
  if (!IsGrpcError(found.error(), grpc::StatusCode::NOT_FOUND)) return found.error();
  storepb::CreateEndpointRequest create;
  *create.mutable_endpoint() = endpoint;
  auto created = callPeer(context, *storeClient_, &Stub::CreateEndpoint, create);
  if (!created.ok()) return created.error();
  return {};
}

}  // namespace corvane::reconfig
