#include "app/grpc_server.h"

#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>

#include <string>

#include "grpc_reflection/reflection.h"
#include "http2_front/front_options.h"
#include "http2_front/loopback_upstream.h"

namespace corvane::app {

Result<std::unique_ptr<grpc::Server>> buildGrpcServer(const std::vector<grpc::Service*>& services,
                                                      const std::function<void(grpc::ServerBuilder&)>& configure) {
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxGrpcMessageBytes);
  builder.SetMaxSendMessageSize(kMaxGrpcMessageBytes);
  grpc::ResourceQuota quota("corvane_grpc_server");
  quota.SetMaxThreads(kMaxGrpcServerThreads);
  builder.SetResourceQuota(quota);
  // Compressed messages are refused with UNIMPLEMENTED as soon as their
  // grpc-encoding is read: gRPC inflates a message whole before it checks its
  // size against the limit above, so 1 MB of gzip would make the server hold
  // 1 GiB. The platform services that call this server send messages as they
  // are; answers are not compressed either.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  // Metadata up to the front's header-list bound: what the front passes on,
  // gRPC takes (its own default is smaller).
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE,
                             static_cast<int>(http2_front::FrontOptions().maxHeaderListBytes));
  for (grpc::Service* service : services) builder.RegisterService(service);
  grpc_reflection::addReflection(builder);
  if (configure) configure(builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return Error::local("cannot build the gRPC server");
  return server;
}

std::shared_ptr<http2_front::Upstream> grpcUpstream(grpc::Server& server) {
  return std::make_shared<http2_front::LoopbackUpstream>(
      [&server](int fd) { grpc::AddInsecureChannelFromFd(&server, fd); }, std::string(kGrpcRequiresHttp2));
}

}  // namespace corvane::app
