#pragma once

#include <memory>
#include <string>

#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "dev_lambda/lua_sandbox.h"
#include "logging/logger.h"

namespace corvane::devlambda {

// The Lambda service of the development platform. RunLambda finds the
// lambda's record in the Store (FindLambdas without filter, then by id), and
// runs its script's handler in the Lua sandbox (see lua_sandbox.h) with the
// request's event_json. The answer's event_json is the handler's
// configuration in the device form's JSON, absent when the handler answered
// nil.
//
// Failures: an empty lambda_id or event_json is INVALID_ARGUMENT; an id the
// Store does not list is NOT_FOUND; a lambda without script is
// FAILED_PRECONDITION; a failed Store call answers with the Store's status
// code; the sandbox's failures keep their codes. Every run gets a fresh
// interpreter, so one failing lambda leaves the service and later runs as
// they were. The Store call carries the incoming call's deadline.
class DevLambdaService final : public corvane::lambda::v1::Lambda::Service {
 public:
  DevLambdaService(std::shared_ptr<corvane::store::v1::Store::StubInterface> store, SandboxLimits limits,
                   const logging::Logger& logger);

  grpc::Status Noop(grpc::ServerContext*, const corvane::lambda::v1::NoopRequest*,
                    corvane::lambda::v1::NoopResponse*) override;
  grpc::Status RunLambda(grpc::ServerContext* context, const corvane::lambda::v1::RunLambdaRequest* request,
                         corvane::lambda::v1::RunLambdaResponse* response) override;

 private:
  grpc::Status failed(const std::string& lambdaId, grpc::Status status) const;

  std::shared_ptr<corvane::store::v1::Store::StubInterface> store_;
  SandboxLimits limits_;
  logging::FieldLogger log_;
};

}  // namespace corvane::devlambda
