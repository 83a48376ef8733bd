#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "http2_front/router.h"

namespace corvane::http2_front {

// The largest gRPC message accepted and sent, either way: 100 MiB.
inline constexpr int kMaxGrpcMessageBytes = 104857600;

// The answer body of a plain HTTP/1.1 request for a gRPC route.
inline constexpr std::string_view kGrpcRequiresHttp2 = "gRPC requires HTTP/2\n";

// Builds and starts a gRPC server that listens on no port of its own (the
// front hands it connections through GrpcUpstream): messages of up to
// kMaxGrpcMessageBytes each way, compressed messages refused, the services
// registered, server reflection on in its v1alpha and v1 versions, every other
// option at gRPC's defaults. `configure`
// may adjust the builder further before the server is built.
Result<std::unique_ptr<grpc::Server>> buildGrpcServer(const std::vector<grpc::Service*>& services,
                                                      const std::function<void(grpc::ServerBuilder&)>& configure = {});

// A gRPC server as a route target: every connect() makes a new TCP
// connection on the loopback interface and hands one end to the server as a
// new cleartext HTTP/2 connection. The server must outlive the front's use of
// this object.
class GrpcUpstream final : public Upstream {
 public:
  explicit GrpcUpstream(grpc::Server& server) : server_(server) {}

  Result<int> connect() override;
  std::string http1Refusal() const override { return std::string(kGrpcRequiresHttp2); }

 private:
  grpc::Server& server_;
};

}  // namespace corvane::http2_front
