#pragma once

#include <grpcpp/server.h>

#include <memory>

#include "peer_call/call_context.h"
#include "fleet/fleet_grpc_server.h"
#include "grpc_health/health_service.h"
#include "http2_front/router.h"
#include "logging/logger.h"
#include "metrics/server_metrics.h"
#include "reconfig/reconfig_grpc_server.h"

namespace corvane::app {

// The gRPC server (Reconfig, Fleet, server reflection and, when given, the
// health service; 100 MiB messages), reached through the router's routes,
// which it adds and then opens the router.
std::unique_ptr<grpc::Server> newGrpcServer(const CallContext& appCtx, reconfig::ReconfigGrpcServer& reconfigGrpcServer,
                                            fleet::FleetGrpcServer& fleetGrpcServer, http2_front::Router& router,
                                            const logging::Logger& logger, metrics::ServerMetrics* metrics = nullptr,
                                            grpc_health::HealthService* health = nullptr);

// The standard health service, answering for the server ("") and for each
// service the server serves to clients.
std::unique_ptr<grpc_health::HealthService> newHealthService();

}  // namespace corvane::app
