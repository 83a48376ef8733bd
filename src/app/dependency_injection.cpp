#include "app/dependency_injection.h"

#include "app/new_grpc_server.h"
#include "app/new_http_server.h"
#include "app/new_lambda_client.h"
#include "app/new_listener.h"
#include "app/new_store_client.h"

namespace corvane::app {

BuiltGraph defineDependencies(const settings::Settings& settings, const settings::Environment& environment,
                              logging::Logger& logger) {
  BuiltGraph built{std::make_unique<Graph>(), false};
  Graph& g = *built.graph;

  // The alert hook comes first, so that start-up failures reach the operator too.
  g.mailer = email::NewMailer(settings, logger);
  g.logMailer = email::newLogMailer(g.mailer, settings, logger);

  g.router = std::make_shared<http2_front::Router>();
  g.listener = newListener(g.appCtx, settings, logger);
  if (!g.listener) return built;

  g.storeClient = newStoreClient(g.appCtx, settings, logger);
  if (!g.storeClient) return built;
  g.lambdaClient = newLambdaClient(g.appCtx, settings, logger);
  if (!settings.text("lambda-url").empty() && !g.lambdaClient) return built;
  const bool hasRedisUrl = DiscoverRedisURL(environment).has_value();
  g.redisClient = newRedisClient(g.appCtx, settings, environment, logger);
  if (hasRedisUrl && !g.redisClient) return built;
  g.taskQueueOptions = newTaskQueueOptions(environment, logger);
  if (hasRedisUrl && !g.taskQueueOptions) return built;

  g.reconfigGrpcServer = std::make_unique<reconfig::ReconfigGrpcServer>(g.appCtx, g.lambdaClient, g.redisClient,
                                                                        g.storeClient, logger);
  g.grpcServer = newGrpcServer(g.appCtx, *g.reconfigGrpcServer, *g.router, logger);
  if (!g.grpcServer) return built;
  g.httpServer = newHttpServer(g.appCtx, std::move(*g.listener), g.router, logger);
  g.listener.reset();
  built.complete = true;
  return built;
}

}  // namespace corvane::app
