#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::fakes {

// A real gRPC server on 127.0.0.1 at a port the system picks, serving the
// given services until destroyed. `configure` may adjust the builder (add
// interceptors, say) before the server starts.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::vector<grpc::Service*>& services,
                          const std::function<void(grpc::ServerBuilder&)>& configure = {});
  ~LoopbackServer();

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // A new cleartext channel to the server.
  std::shared_ptr<grpc::Channel> channel() const;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace corvane::fakes
