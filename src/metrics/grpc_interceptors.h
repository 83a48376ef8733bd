#pragma once

#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <string>

#include "metrics/server_metrics.h"

namespace corvane::metrics {

// Counts every call the gRPC server answers, by method and status code, and
// times it from its arrival to its status.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> countServedCalls(ServerMetrics& metrics);

// Counts every call made on a channel to the peer named `peer` ("store",
// "lambda"), by method (the method's short name) and status code, and times
// it.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> countPeerCalls(ServerMetrics& metrics,
                                                                                     std::string peer);

}  // namespace corvane::metrics
