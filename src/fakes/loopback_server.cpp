#include "fakes/loopback_server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <stdexcept>

namespace corvane::fakes {

LoopbackServer::LoopbackServer(const std::vector<grpc::Service*>& services,
                               const std::function<void(grpc::ServerBuilder&)>& configure) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  // Keep enough polling threads that concurrent calls do not start and end a
  // thread each (the default keeps at most two), which would dwarf what the
  // fakes themselves cost.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 4);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 64);
  for (grpc::Service* service : services) builder.RegisterService(service);
  if (configure) configure(builder);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("cannot start a loopback gRPC server");
}

LoopbackServer::~LoopbackServer() { server_->Shutdown(std::chrono::system_clock::now()); }

std::shared_ptr<grpc::Channel> LoopbackServer::channel() const {
  return grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
}

}  // namespace corvane::fakes
