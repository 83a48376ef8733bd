#pragma once

// The gRPC server the front passes its routed streams to: how it is built
// (its services, server reflection, its bounds) and how the front reaches it.

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "http2_front/router.h"

namespace corvane::app {

// The largest gRPC message accepted and sent, either way: 100 MiB.
inline constexpr int kMaxGrpcMessageBytes = 104857600;

// The threads of the gRPC server, as a grpc::ResourceQuota. Every service
// the application registers (Reconfig, Fleet, server reflection, health)
// uses gRPC's callback API and holds no thread while a call waits: their
// own bounds are the calls in progress (reconfig::kMaxReconfigureCallsInProgress,
// fleet::kMaxFleetCallsInProgress, the health service's watches). The quota
// bounds a service on gRPC's synchronous API, which would run each call on a
// thread of its own from the time its request has arrived until its answer
// has been handed to the transport: it counts the threads that wait for
// calls as well as those that run them, and once all are taken the one
// thread left waiting for calls answers each new synchronous call
// RESOURCE_EXHAUSTED at once, so at most kMaxGrpcServerThreads - 1 such calls
// run at once (128 threads and their calls cost about 12 MB; 2,000 calls
// held on as many threads took 186 MB).
//
// The quota's memory bound is left unset: gRPC 1.51 counts only part of what
// a call holds against it (2,000 open streams grew the process as much under
// a 16 MiB quota as under none), and once it is exceeded it cancels streams
// already open, any of them, with ENHANCE_YOUR_CALM rather than refusing new
// ones, the calls of well-behaved clients among them (a 256 MiB quota
// against 16 unfinished 90 MiB messages on one connection held the process
// near 325 MiB, but cancelled Noops on other connections too). The request
// bytes clients can make the server hold are bounded by the front instead
// (http2_front::FrontOptions::maxHeldRequestBytes), which resets the call that would go
// over the bound and no other.
inline constexpr int kMaxGrpcServerThreads = 128;

// The answer body of a plain HTTP/1.1 request for a gRPC route.
inline constexpr std::string_view kGrpcRequiresHttp2 = "gRPC requires HTTP/2\n";

// Builds and starts a gRPC server that listens on no port of its own (the
// front reaches it through grpcUpstream): messages of up to
// kMaxGrpcMessageBytes each way, at most kMaxGrpcServerThreads threads,
// compressed messages refused, metadata up to the front's header-list bound,
// the services registered, server reflection on in its v1alpha and v1
// versions, every other option at gRPC's defaults. `configure` may adjust
// the builder further before the server is built.
Result<std::unique_ptr<grpc::Server>> buildGrpcServer(const std::vector<grpc::Service*>& services,
                                                      const std::function<void(grpc::ServerBuilder&)>& configure = {});

// The server as a route target of the front: each connection the front
// opens is a new loopback TCP connection whose far end the server serves as
// a new cleartext HTTP/2 connection; a plain HTTP/1.1 request routed there
// gets kGrpcRequiresHttp2. The server must outlive the front's use of it.
std::shared_ptr<http2_front::Upstream> grpcUpstream(grpc::Server& server);

}  // namespace corvane::app
