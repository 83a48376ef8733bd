/*
 * Builds the server's object graph in dependency order: metrics and mail hook, listener, clients,
 * the gRPC services, then the HTTP and metrics servers. A part that fails ends the build early,
 * and the caller gets the graph as far as it came with `complete` still false. Later parts take
 * pointers and references to earlier ones, so the order of the steps matters.
 */
#include "app/dependency_injection.h"

#include "app/mail_settings.h"
#include "app/new_grpc_server.h"
#include "app/new_http_server.h"
#include "app/new_lambda_client.h"
#include "app/new_metrics.h"
#include "app/new_listener.h"
#include "app/new_store_client.h"

namespace corvane::app {

BuiltGraph defineDependencies(const settings::Settings& settings, const settings::Environment& environment,
                              logging::Logger& logger) {
  BuiltGraph built{std::make_unique<Graph>(), false};
  Graph& g = *built.graph;

  // The counters exist before anything that counts; whether the port is one
  // is only checked once the alert hook is attached.
  if (metricsWanted(environment)) {
    // Without metrics this pointer stays null, and the g.metrics.get() calls below pass null on.
    g.metrics = std::make_unique<metrics::ServerMetrics>();
    g.metrics->expectServedMethods(servedMethods());
  }

  // The alert hook comes first, so that start-up failures reach the operator too.
  const email::MailSettings mail = mailSettings(settings);
  g.mailer = email::NewMailer(mail, logger);
  g.logMailer = email::newLogMailer(g.mailer, mail, logger, g.metrics.get());

  bool badMetricsPort = false;
  // The app:: is needed: the variable being declared already hides the function of the same name
  // in its own initializer.
  const std::optional<std::uint16_t> metricsPort = app::metricsPort(environment, logger, badMetricsPort);
  if (badMetricsPort) return built;

  g.router = std::make_shared<http2_front::Router>();
  g.listener = newListener(g.appCtx, settings, logger);
  if (!g.listener) return built;

  g.storeClient = newStoreClient(g.appCtx, settings, logger, g.metrics.get());
  if (!g.storeClient) return built;
  g.lambdaClient = newLambdaClient(g.appCtx, settings, logger, g.metrics.get());
  // A missing client is a failure only when its address was configured. With no lambda-url the
  // build goes on with a null lambdaClient, and Redis is treated the same way below.
  if (!settings.text("lambda-url").empty() && !g.lambdaClient) return built;
  const bool hasRedisUrl = DiscoverRedisURL(environment).has_value();
  g.redisClient =
      newRedisClient(g.appCtx, settings, environment, logger, {.stats = g.metrics.get(), .logger = &logger});
  if (hasRedisUrl && !g.redisClient) return built;
  g.taskQueueOptions = newTaskQueueOptions(environment, logger);
  if (hasRedisUrl && !g.taskQueueOptions) return built;

  g.reconfigGrpcServer = std::make_unique<reconfig::ReconfigGrpcServer>(g.appCtx, g.lambdaClient, g.redisClient,
                                                                        g.storeClient, logger, g.metrics.get(),
                                                                        g.metrics.get());
  g.fleetGrpcServer = std::make_unique<fleet::FleetGrpcServer>(g.appCtx, g.storeClient, g.lambdaClient, logger,
                                                                    g.metrics.get());
  g.health = newHealthService();
  // Both services are dereferenced here, so they must have been created by now.
  g.grpcServer = newGrpcServer(g.appCtx, *g.reconfigGrpcServer, *g.fleetGrpcServer, *g.router, logger, g.metrics.get(),
                               g.health.get());
  if (!g.grpcServer) return built;
  g.httpServer = newHttpServer(g.appCtx, std::move(*g.listener), g.router, logger, g.metrics.get());
  // The listener was moved into the HTTP server; this clears the emptied holder.
  g.listener.reset();
  // Readiness is made from the three clients and so comes after them. *g.metrics is dereferenced
  // here, so a port may be present only if metricsWanted held above.
  if (metricsPort) {
    g.readiness = newReadiness(g.storeClient, g.lambdaClient, g.redisClient);
    g.metricsServer = newMetricsServer(*metricsPort, *g.metrics, *g.readiness, logger);
    if (!g.metricsServer) return built;
  }
  // Reached only when no step above returned early.
  built.complete = true;
  return built;
}

}  // namespace corvane::app
