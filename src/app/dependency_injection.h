#pragma once

#include <grpcpp/server.h>

#include <memory>
#include <optional>

#include "app/new_redis_client.h"
#include "peer_call/call_context.h"
#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "email/log_mailer.h"
#include "fleet/fleet_grpc_server.h"
#include "email/mailer.h"
#include "grpc_health/health_service.h"
#include "http2_front/http2_server.h"
#include "http2_front/router.h"
#include "logging/logger.h"
#include "metrics/metrics_http_server.h"
#include "metrics/readiness.h"
#include "metrics/server_metrics.h"
#include "reconfig/reconfig_grpc_server.h"
#include "settings/settings.h"

namespace corvane::app {

// Every long-lived object of the process, each made once by its provider and
// kept until the process ends.
struct Graph {
  CallContext appCtx = CallContext::background();
  // Made only when METRICS_PORT is set; everything counts into it.
  std::unique_ptr<metrics::ServerMetrics> metrics;
  std::shared_ptr<email::Mailer> mailer;
  std::shared_ptr<email::LogMailer> logMailer;
  std::shared_ptr<http2_front::Router> router;
  std::optional<http2_front::Listener> listener;
  std::shared_ptr<corvane::store::v1::Store::StubInterface> storeClient;
  std::shared_ptr<corvane::lambda::v1::Lambda::StubInterface> lambdaClient;
  std::shared_ptr<redis::RedisClient> redisClient;
  std::optional<TaskQueueOptions> taskQueueOptions;
  std::unique_ptr<reconfig::ReconfigGrpcServer> reconfigGrpcServer;
  std::unique_ptr<fleet::FleetGrpcServer> fleetGrpcServer;
  // Declared before the gRPC server, which serves it and so must end first.
  std::unique_ptr<grpc_health::HealthService> health;
  std::unique_ptr<grpc::Server> grpcServer;
  std::unique_ptr<http2_front::Http2Server> httpServer;
  std::unique_ptr<metrics::Readiness> readiness;
  std::unique_ptr<metrics::MetricsHttpServer> metricsServer;
};

// Builds the graph in dependency order. A provider that fails logs a fatal
// line, which ends the process; with a logger that does not end it (tests),
// the graph is given back as far as it got, and `complete` tells.
struct BuiltGraph {
  std::unique_ptr<Graph> graph;
  bool complete = false;
};
BuiltGraph defineDependencies(const settings::Settings& settings, const settings::Environment& environment,
                              logging::Logger& logger);

}  // namespace corvane::app
