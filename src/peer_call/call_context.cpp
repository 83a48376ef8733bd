/*
 * Takes deadline and cancellation from the incoming gRPC call when there is one, else from the
 * stored deadline alone.
 */
#include "peer_call/call_context.h"

namespace corvane {

std::optional<CallContext::Clock::time_point> CallContext::deadline() const {
  if (server_ != nullptr) {
    const auto deadline = server_->deadline();
    // gRPC gives a call without a deadline the latest time point, turned here into nullopt so that
    // done() skips the clock.
    if (deadline == Clock::time_point::max()) return std::nullopt;
    return deadline;
  }
  return deadline_;
}

bool CallContext::done() const {
  if (server_ != nullptr && server_->IsCancelled()) return true;
  const auto at = deadline();
  return at && Clock::now() >= *at;
}

std::unique_ptr<grpc::ClientContext> CallContext::clientContext() const {
  if (server_ != nullptr) return grpc::ClientContext::FromServerContext(*server_);
  auto context = std::make_unique<grpc::ClientContext>();
  if (deadline_) context->set_deadline(*deadline_);
  return context;
}

}  // namespace corvane
