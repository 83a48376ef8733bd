#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace corvane::testing {

// What a scripted Store answers one method with: a status and, maybe, the
// bytes of one message, whatever they hold.
struct ScriptedAnswer {
  grpc::Status status = grpc::Status::OK;
  std::optional<std::string> bytes{};
};

// A Store on loopback that answers each method (by its name, "FindDevice")
// with scripted bytes, so that it can send what no well-behaved Store would.
// A method without an answer is UNIMPLEMENTED.
class ScriptedBytesStore final : public grpc::CallbackGenericService {
 public:
  explicit ScriptedBytesStore(std::map<std::string, ScriptedAnswer> answers);
  ~ScriptedBytesStore() override;

  std::shared_ptr<grpc::Channel> channel() const;

 private:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  std::map<std::string, ScriptedAnswer> answers_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace corvane::testing
