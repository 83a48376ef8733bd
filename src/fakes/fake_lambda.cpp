#include "fakes/fake_lambda.h"

namespace corvane::fakes {

void FakeLambda::setHandler(const std::string& lambdaId, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[lambdaId] = std::move(handler);
}

void FakeLambda::failNoop(grpc::Status status) {
  std::lock_guard lock(mutex_);
  noopStatus_ = std::move(status);
}

void FakeLambda::keepRuns(bool keep) {
  std::lock_guard lock(mutex_);
  keepRuns_ = keep;
}

std::vector<lambdapb::RunLambdaRequest> FakeLambda::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

int FakeLambda::noops() const {
  std::lock_guard lock(mutex_);
  return noops_;
}

grpc::Status FakeLambda::Noop(grpc::ServerContext*, const lambdapb::NoopRequest*, lambdapb::NoopResponse*) {
  std::lock_guard lock(mutex_);
  ++noops_;
  return noopStatus_;
}

grpc::Status FakeLambda::RunLambda(grpc::ServerContext*, const lambdapb::RunLambdaRequest* request,
                                   lambdapb::RunLambdaResponse* response) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (keepRuns_) runs_.push_back(*request);
    const auto it = handlers_.find(request->lambda_id());
    if (it == handlers_.end()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "lambda " + request->lambda_id() + " not found");
    }
    handler = it->second;
  }
  LambdaAnswer answer = handler(request->event_json());
  if (answer.eventJson) response->set_event_json(*answer.eventJson);
  return answer.status;
}

}  // namespace corvane::fakes
