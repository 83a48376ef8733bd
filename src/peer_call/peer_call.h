#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <utility>

#include "errors/error.h"
#include "peer_call/call_context.h"
#include "peer_call/completion.h"
#include "peer_call/task.h"

namespace corvane {

// One unary call to a peer (the Store or the Lambda service) on gRPC's
// callback API, under the context of the incoming call; a failure is the
// peer's status, unchanged. No thread waits for the answer: the awaiting
// coroutine goes on on the thread that received it.
template <typename AsyncStub, typename Request, typename Response>
Task<Result<Response>> callPeer(
    const CallContext& context, AsyncStub& stub,
    void (AsyncStub::*method)(grpc::ClientContext*, const Request*, Response*, std::function<void(grpc::Status)>),
    Request request) {
  const auto clientContext = context.clientContext();
  Response response;
  const grpc::Status status = co_await completion<grpc::Status>([&](CompletionCallback<grpc::Status> done) {
    (stub.*method)(clientContext.get(), &request, &response, std::move(done));
  });
  if (!status.ok()) co_return Error::fromPeer(status);
  co_return std::move(response);
}

}  // namespace corvane
