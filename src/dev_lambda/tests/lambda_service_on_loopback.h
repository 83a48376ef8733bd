/*
 * Puts a fake Store, the real service and a client stub into one process, joined by gRPC channels.
 * A run goes from the stub through the service's server to the service, which looks the lambda up
 * over a second channel to the fake Store and logs into a capture. Tests reach both ends: they can
 * make the Store fail or inspect its calls, and read the log lines afterwards. The parts depend on
 * each other, so the order in which they are built and destroyed matters.
 */
#pragma once

// The Lambda service on loopback, finding its lambdas in a Store served on
// loopback as well, called through a real gRPC client.
#include <grpcpp/client_context.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dev_lambda/dev_lambda_service.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "testing/log_capture.h"

namespace corvane::devlambda::testing {

class LambdaServiceOnLoopback {
 public:
  // The lambdas by id and script, all of trigger type "tt".
  LambdaServiceOnLoopback(const std::vector<std::pair<std::string, std::string>>& lambdas, SandboxLimits limits,
                          RunnerOptions runner = {}) {
    for (const auto& [id, script] : lambdas) {
      corvane::store::v1::Lambda lambda;
      lambda.set_id(id);
      lambda.set_trigger_type_id("tt");
      lambda.set_script(script);
      store_.addLambda(lambda);
    }
    // Each step needs the one before: the service a channel to the Store's server, the server the
    // service, the stub the server's channel.
    service_ = std::make_unique<DevLambdaService>(corvane::store::v1::Store::NewStub(storeServer_.channel()), limits,
                                                  logs_.logger(), std::move(runner));
    // The server gets a plain pointer; service_ keeps the ownership.
    server_ = std::make_unique<fakes::LoopbackServer>(std::vector<grpc::Service*>{service_.get()});
    stub_ = corvane::lambda::v1::Lambda::NewStub(server_->channel());
  }

  // For callers that set their own deadline or cancel the call. A ClientContext serves one call,
  // so pass a new one each time.
  std::pair<grpc::Status, corvane::lambda::v1::RunLambdaResponse> run(const std::string& id,
                                                                       const std::string& eventJson,
                                                                       grpc::ClientContext& context) {
    corvane::lambda::v1::RunLambdaRequest request;
    request.set_lambda_id(id);
    request.set_event_json(eventJson);
    corvane::lambda::v1::RunLambdaResponse response;
    const auto status = stub_->RunLambda(&context, request, &response);
    return {status, response};
  }

  // With a deadline no run comes near.
  std::pair<grpc::Status, corvane::lambda::v1::RunLambdaResponse> run(const std::string& id,
                                                                       const std::string& eventJson) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    return run(id, eventJson, context);
  }

  fakes::FakeStore& store() { return store_; }
  corvane::lambda::v1::Lambda::Stub& stub() { return *stub_; }
  corvane::testing::LogCapture& logs() { return logs_; }

 private:
  // Members are destroyed in reverse order: the stub and server_ go before the service they use,
  // and storeServer_ before the store_ whose address it was given. Keep this order when adding
  // members.
  fakes::FakeStore store_;
  fakes::LoopbackServer storeServer_{{&store_}};
  corvane::testing::LogCapture logs_{logging::Level::Info};
  std::unique_ptr<DevLambdaService> service_;
  std::unique_ptr<fakes::LoopbackServer> server_;
  std::unique_ptr<corvane::lambda::v1::Lambda::Stub> stub_;
};

}  // namespace corvane::devlambda::testing
