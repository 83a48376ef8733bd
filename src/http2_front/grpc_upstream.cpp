#include "http2_front/grpc_upstream.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "grpc_reflection/reflection_v1.h"

namespace corvane::http2_front {

Result<std::unique_ptr<grpc::Server>> buildGrpcServer(const std::vector<grpc::Service*>& services,
                                                      const std::function<void(grpc::ServerBuilder&)>& configure) {
  // The plugin is picked up by builders made after this call; the call itself
  // is not safe to race with.
  static std::once_flag reflection;
  std::call_once(reflection, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });

  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxGrpcMessageBytes);
  builder.SetMaxSendMessageSize(kMaxGrpcMessageBytes);
  for (grpc::Service* service : services) builder.RegisterService(service);
  grpc_reflection::addReflectionV1(builder);
  if (configure) configure(builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return Error::local("cannot build the gRPC server");
  return server;
}

Result<int> GrpcUpstream::connect() {
  int fds[2];
  // Both ends non-blocking: gRPC does not change the mode of the descriptor it
  // is given, and any of its polling threads may read it.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error::local(std::string("socketpair: ") + std::strerror(errno));
  }
  grpc::AddInsecureChannelFromFd(&server_, fds[1]);  // the server now owns fds[1]
  return fds[0];
}

}  // namespace corvane::http2_front
