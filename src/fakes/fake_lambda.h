#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/lambda/v1/lambda_service.grpc.pb.h"

namespace corvane::fakes {

namespace lambdapb = corvane::lambda::v1;

// What a scripted lambda answers.
struct LambdaAnswer {
  grpc::Status status = grpc::Status::OK;
  std::optional<std::string> eventJson;  // absent: no event_json in the response
};

// A scriptable Lambda service: a handler per lambda id, every RunLambda
// request kept. An unknown lambda id answers NOT_FOUND. Safe for concurrent calls.
class FakeLambda final : public lambdapb::Lambda::Service {
 public:
  using Handler = std::function<LambdaAnswer(const std::string& eventJson)>;

  void setHandler(const std::string& lambdaId, Handler handler);
  void failNoop(grpc::Status status);
  // Whether RunLambda requests are kept for runs() (on by default).
  void keepRuns(bool keep);

  std::vector<lambdapb::RunLambdaRequest> runs() const;
  int noops() const;

  grpc::Status Noop(grpc::ServerContext*, const lambdapb::NoopRequest*, lambdapb::NoopResponse*) override;
  grpc::Status RunLambda(grpc::ServerContext*, const lambdapb::RunLambdaRequest*, lambdapb::RunLambdaResponse*) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<lambdapb::RunLambdaRequest> runs_;
  int noops_ = 0;
  bool keepRuns_ = true;
  grpc::Status noopStatus_ = grpc::Status::OK;
};

}  // namespace corvane::fakes
