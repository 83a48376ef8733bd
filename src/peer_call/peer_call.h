#pragma once

#include "peer_call/call_context.h"
#include "errors/error.h"

namespace corvane {

// One unary call to a peer (the Store or the Lambda service) under the
// context of the incoming call; a failure is the peer's status, unchanged.
template <typename Stub, typename Request, typename Response>
Result<Response> callPeer(const CallContext& context, Stub& stub,
                          grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                          const Request& request) {
  const auto clientContext = context.clientContext();
  Response response;
  const grpc::Status status = (stub.*method)(clientContext.get(), request, &response);
  if (!status.ok()) return Error::fromPeer(status);
  return response;
}

}  // namespace corvane
