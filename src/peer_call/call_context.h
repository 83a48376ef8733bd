#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

#include <chrono>
#include <memory>
#include <optional>

namespace corvane {

// What an incoming call hands to every peer call it makes: its deadline and
// its cancellation. The process's root context has neither.
class CallContext {
 public:
  using Clock = std::chrono::system_clock;

  // The root context: no deadline, never cancelled.
  static CallContext background() { return CallContext(); }
  // The context of an incoming gRPC call.
  static CallContext fromServer(const grpc::ServerContextBase& server) { return CallContext(&server, std::nullopt); }
  // A context that expires at `deadline` (for start-up checks and tests).
  static CallContext withDeadline(Clock::time_point deadline) { return CallContext(nullptr, deadline); }

  // The deadline, if any.
  std::optional<Clock::time_point> deadline() const;
  // Whether the call was cancelled by its caller or its deadline has passed.
  bool done() const;

  // A client context for one outgoing gRPC call: it carries this context's
  // deadline, and is cancelled with the incoming call.
  std::unique_ptr<grpc::ClientContext> clientContext() const;

 private:
  CallContext() = default;
  CallContext(const grpc::ServerContextBase* server, std::optional<Clock::time_point> deadline)
      : server_(server), deadline_(deadline) {}

  const grpc::ServerContextBase* server_ = nullptr;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace corvane
