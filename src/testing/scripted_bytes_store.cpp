#include "testing/scripted_bytes_store.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace corvane::testing {
namespace {

// Reads every request message, then answers.
class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Reactor(ScriptedAnswer answer) : answer_(std::move(answer)) { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    if (ok) {
      request_.Clear();
      StartRead(&request_);
      return;
    }
    if (!answer_.bytes) {
      Finish(answer_.status);
      return;
    }
    grpc::Slice slice(*answer_.bytes);
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&response_);
  }
  void OnWriteDone(bool) override { Finish(answer_.status); }
  void OnDone() override { delete this; }

 private:
  ScriptedAnswer answer_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

}  // namespace

ScriptedBytesStore::ScriptedBytesStore(std::map<std::string, ScriptedAnswer> answers) : answers_(std::move(answers)) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(this);
  server_ = builder.BuildAndStart();
}

ScriptedBytesStore::~ScriptedBytesStore() { server_->Shutdown(); }

std::shared_ptr<grpc::Channel> ScriptedBytesStore::channel() const {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
}

grpc::ServerGenericBidiReactor* ScriptedBytesStore::CreateReactor(grpc::GenericCallbackServerContext* context) {
  const std::string method = context->method().substr(context->method().rfind('/') + 1);
  const auto it = answers_.find(method);
  return new Reactor(it == answers_.end() ? ScriptedAnswer{grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")}
                                          : it->second);
}

}  // namespace corvane::testing
