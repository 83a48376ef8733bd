/*
 * Runs the Store's reconfiguration lambdas over one configuration, changing it in place. Each pass
 * serialises the configuration as it now stands, sends it to the Lambda service and reads a
 * non-empty answer back into the same object, so a later lambda sees what the earlier ones made of
 * it. The first failure ends the run and is returned.
 */
#include "reconfig/reconfig_lambdas.h"

#include <utility>

#include "peer_call/peer_call.h"
#include "device_json/json_reader.h"
#include "device_json/json_writer.h"

namespace corvane::reconfig {

ReconfigLambdas::ReconfigLambdas(std::shared_ptr<const storeclient::StoreGateway> store,
                                 std::shared_ptr<lambdapb::Lambda::StubInterface> lambdaClient,
                                 logging::FieldLogger log, ReconfigStats* stats)
    : store_(std::move(store)), lambdaClient_(std::move(lambdaClient)), log_(std::move(log)), stats_(stats) {}

// The parameters are references held across suspensions, so the caller must keep them alive until
// the task ends. After an error `config` may already carry the revisions of earlier lambdas.
Task<Status> ReconfigLambdas::revise(const CallContext& context, devicepb::DeviceConfig& config,
                               const std::string& deviceId) const {
  log_.trace("runLambdas()");

  auto lambdas = co_await store_->findLambdas(context, std::string(kDeviceReconfigTriggerTypeId));
  if (!lambdas.ok()) {
    log_.withError(lambdas.error()).error("Failed loading lambdas");
    co_return lambdas.error();
  }
  // With no lambdas the null client is never touched and the configuration passes through
  // unchanged.
  if (!lambdas->empty() && lambdaClient_ == nullptr) {
    // Storing the configuration without the lambdas' revision would be wrong.
    co_return Error::local(grpc::StatusCode::FAILED_PRECONDITION,
                        "device reconfig lambdas exist but no Lambda service is configured (LAMBDA_URL)");
  }

  std::string event;
  for (const auto& lambda : *lambdas) {
    // {"config":<the configuration>,"deviceId":"<id>"}, written compactly.
    event.assign(R"({"config":)");
    // A failure to build the event returns before the call, so it is not counted as a lambda run.
    if (Status written = devicejson::appendJson(config, event); !written.ok()) co_return written;
    event.append(R"(,"deviceId":)");
    if (!devicejson::appendJsonString(deviceId, event)) {
      const Error error = Error::local("json: invalid UTF-8 in device id");
      log_.withError(error).error("Failed marshaling event");
      co_return error;
    }
    event.push_back('}');

    lambdapb::RunLambdaRequest run;
    run.set_lambda_id(lambda.id());
    run.set_event_json(event);
    auto answer = co_await callPeer(context, *lambdaClient_->async(),
                                    &lambdapb::Lambda::StubInterface::async_interface::RunLambda, std::move(run));
    if (!answer.ok()) {
      count("failed");
      co_return answer.error();
    }
    // An absent and an empty event_json mean the same: `config` stays, and the next lambda gets
    // what this one got.
    if (!answer->has_event_json() || answer->event_json().empty()) {
      count("unchanged");
      continue;
    }
    if (Status read = devicejson::readJson(answer->event_json(), config); !read.ok()) {
      count("failed");
      log_.withError(read.error()).error("Failed unmarshaling lambda response");
      co_return read;
    }
    count("revised");
  }
  co_return Status::success();
}

void ReconfigLambdas::count(std::string_view outcome) const {
  if (stats_ != nullptr) stats_->lambdaRan(outcome);
}

}  // namespace corvane::reconfig
