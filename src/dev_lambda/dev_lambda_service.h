#pragma once

#include <memory>
#include <string>

#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "dev_lambda/lua_sandbox.h"
#include "dev_lambda/runner_process.h"
#include "logging/logger.h"

namespace corvane::devlambda {

// The Lambda service of the development platform. RunLambda finds the
// lambda's record in the Store (FindLambdas without filter, then by id), and
// runs its script's handler in the Lua sandbox (see lua_sandbox.h) with the
// request's event_json, in a runner process of its own (runner_process.h)
// that is killed at the deadline or when the caller cancels the call. The
// answer's event_json is the handler's configuration in the device form's
// JSON, absent when the handler answered nil. Each line the script prints is
// logged ("Lambda printed"), within the run's print bound.
//
// Failures: an empty lambda_id or event_json is INVALID_ARGUMENT; an id the
// Store does not list is NOT_FOUND; a lambda without script is
// FAILED_PRECONDITION; a failed Store call answers with the Store's status
// code; the sandbox's and the runner's failures keep their codes. Every run
// gets a fresh process, so one failing lambda leaves the service and later
// runs as they were. The Store call carries the incoming call's deadline.
class DevLambdaService final : public corvane::lambda::v1::Lambda::Service {
 public:
  DevLambdaService(std::shared_ptr<corvane::store::v1::Store::StubInterface> store, SandboxLimits limits,
                   const logging::Logger& logger, RunnerOptions runner = {});

  grpc::Status Noop(grpc::ServerContext*, const corvane::lambda::v1::NoopRequest*,
                    corvane::lambda::v1::NoopResponse*) override;
  grpc::Status RunLambda(grpc::ServerContext* context, const corvane::lambda::v1::RunLambdaRequest* request,
                         corvane::lambda::v1::RunLambdaResponse* response) override;

 private:
  grpc::Status failed(const std::string& lambdaId, grpc::Status status) const;

  std::shared_ptr<corvane::store::v1::Store::StubInterface> store_;
  SandboxLimits limits_;
  logging::FieldLogger log_;
  Runner runner_;
};

}  // namespace corvane::devlambda
