/*
 * Answers RunLambda in one pass: it checks the request, fetches the lambdas from the Store, picks
 * the one asked for and hands its script and event to the runner. Every failure on the way leaves
 * through failed(), which logs it. The response is filled only after a successful run.
 */
#include "dev_lambda/dev_lambda_service.h"

#include <grpcpp/client_context.h>

namespace corvane::devlambda {

namespace lambdapb = corvane::lambda::v1;
namespace storepb = corvane::store::v1;

DevLambdaService::DevLambdaService(std::shared_ptr<storepb::Store::StubInterface> store, SandboxLimits limits,
                                   const logging::Logger& logger, RunnerOptions runner)
    : store_(std::move(store)), limits_(limits), log_(logger.component("dev-lambda")), runner_(std::move(runner)) {
  // Runners may be started ahead with their limits already in place, so they are prepared with the
  // same limits_ that RunLambda gives each run.
  runner_.prepare(limits_);
}

grpc::Status DevLambdaService::Noop(grpc::ServerContext*, const lambdapb::NoopRequest*, lambdapb::NoopResponse*) {
  return grpc::Status::OK;
}

// Hands the status back unchanged, so that a caller can log and return in one statement. The id
// may be empty, as it is when the request had none.
grpc::Status DevLambdaService::failed(const std::string& lambdaId, grpc::Status status) const {
  log_.withField("lambda", lambdaId)
      .withField("code", statusCodeName(status.error_code()))
      .withField("error", status.error_message())
      .warn("Failed running lambda");
  return status;
}

grpc::Status DevLambdaService::RunLambda(grpc::ServerContext* context, const lambdapb::RunLambdaRequest* request,
                                         lambdapb::RunLambdaResponse* response) {
  const std::string& id = request->lambda_id();
  if (id.empty()) return failed(id, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "lambda_id is empty"));
  if (request->event_json().empty()) {
    return failed(id, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "event_json is empty"));
  }

  // The Store call ends with the incoming call: same deadline, cancelled with it.
  const auto storeContext = grpc::ClientContext::FromServerContext(*context);
  storepb::FindLambdasResponse found;
  if (const auto status = store_->FindLambdas(storeContext.get(), storepb::FindLambdasRequest(), &found); !status.ok()) {
    return failed(id, grpc::Status(status.error_code(), "looking up lambda " + id + " in the Store: " +
                                                            status.error_message()));
  }
  // Points into found, which must therefore outlive every use of it.
  const storepb::Lambda* lambda = nullptr;
  for (const auto& candidate : found.lambdas()) {
    if (candidate.id() == id) {
      lambda = &candidate;
      break;
    }
  }
  if (lambda == nullptr) {
    return failed(id, grpc::Status(grpc::StatusCode::NOT_FOUND, "lambda " + id + " not found in the Store"));
  }
  if (lambda->script().empty()) {
    return failed(id, grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "lambda " + id + " has no script"));
  }

  HandlerRun run;
  run.script = lambda->script();
  // Lua's messages name the script by this, as in "lambda l-1".
  const std::string chunkName = "lambda " + id;
  run.chunkName = chunkName;
  run.eventJson = request->event_json();
  run.limits = limits_;
  // gRPC reports a call without a deadline as the largest time point; run.deadline then stays
  // unset and the wall-clock limit alone applies. Otherwise the earlier one counts: with a limit
  // of 10 s, a call due in 3 s stops its lambda after 3 s.
  if (context->deadline() != std::chrono::system_clock::time_point::max()) run.deadline = context->deadline();
  const auto printer = log_.withField("lambda", id);
  // Holds printer by reference, so it must not be called once this method has returned.
  run.print = [&printer](std::string_view line) { printer.withField("text", line).info("Lambda printed"); };

  RunnerUsage usage;
  auto answer = runner_.run(run, [context] { return context->IsCancelled(); }, &usage);
  // Logged before the answer is checked, so that a failed run leaves its figures too.
  if (usage.pid != 0) {
    log_.withField("lambda", id)
        .withField("pid", usage.pid)
        .withField("cpu-ms", usage.cpu.count())
        .withField("peak-rss-kib", usage.peakRssKib)
        .withField("end", usage.end)
        .debug("Lambda runner ended");
  }
  if (!answer) return failed(id, answer.error().toGrpcStatus());
  // The outer result tells failure from success, the inner optional a configuration from nil. For
  // nil, event_json stays unset. Moving the string out leaves the optional filled, so has_value()
  // still holds for the log line below.
  if (answer->has_value()) response->set_event_json(std::move(**answer));
  log_.withField("lambda", id).withField("changed", answer->has_value()).info("Ran lambda");
  return grpc::Status::OK;
}

}  // namespace corvane::devlambda
