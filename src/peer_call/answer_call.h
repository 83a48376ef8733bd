#pragma once

// Answering an incoming unary call on gRPC's callback API with a task's
// result, under a bound on the calls in progress.

#include <grpcpp/support/server_callback.h>
#include <grpcpp/server_context.h>

#include <atomic>
#include <string>
#include <utility>

#include "errors/error.h"
#include "peer_call/task.h"

namespace corvane {

// A count of calls in progress, and its bound.
class CallsInProgress {
 public:
  explicit CallsInProgress(int bound) : bound_(bound) {}
  CallsInProgress(const CallsInProgress&) = delete;
  CallsInProgress& operator=(const CallsInProgress&) = delete;

  // Counts one more call unless `bound` are in progress already.
  bool admit() {
    if (count_.fetch_add(1, std::memory_order_relaxed) < bound_) return true;
    count_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void release() { count_.fetch_sub(1, std::memory_order_relaxed); }

  int count() const { return count_.load(std::memory_order_relaxed); }
  int bound() const { return bound_; }

 private:
  const int bound_;
  std::atomic<int> count_{0};
};

// Answers the call of `context` with the result of the task `makeTask()`
// gives: the response into `response` and status OK, or the failure's
// status. Beyond the bound of `calls`, the call is answered
// RESOURCE_EXHAUSTED `refusal` at once and no task is made. The task may
// refer to the request and the context: both stay valid until the answer.
template <typename Response, typename MakeTask>
grpc::ServerUnaryReactor* answerCall(grpc::CallbackServerContext* context, Response* response,
                                     CallsInProgress& calls, const std::string& refusal, MakeTask makeTask) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  if (!calls.admit()) {
    reactor->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, refusal));
    return reactor;
  }
  start(makeTask(), [reactor, response, &calls](Result<Response> result) {
    // Released before the answer, so that a caller that calls again at once finds room.
    calls.release();
    if (!result.ok()) {
      reactor->Finish(result.error().toGrpcStatus());
      return;
    }
    *response = std::move(result).value();
    reactor->Finish(grpc::Status::OK);
  });
  return reactor;
}

}  // namespace corvane
