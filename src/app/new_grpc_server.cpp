/*
 * Starts the gRPC server and puts it behind the front's router: the services go into the builder,
 * the built server becomes one upstream, and the path prefixes are routed to it before the router
 * is opened. A failure on the way logs a fatal line and, if the logger returns, gives null with
 * the router not opened here.
 */
#include "app/new_grpc_server.h"

#include "app/grpc_server.h"
#include "metrics/grpc_interceptors.h"

namespace corvane::app {

std::unique_ptr<grpc::Server> newGrpcServer(const CallContext&, reconfig::ReconfigGrpcServer& reconfigGrpcServer,
                                            fleet::FleetGrpcServer& fleetGrpcServer, http2_front::Router& router,
                                            const logging::Logger& logger, metrics::ServerMetrics* metrics,
                                            grpc_health::HealthService* health) {
  std::vector<grpc::Service*> services{&reconfigGrpcServer, &fleetGrpcServer};
  if (health != nullptr) services.push_back(health);
  auto server = buildGrpcServer(services, [metrics](grpc::ServerBuilder& builder) {
    // Without metrics the builder is left as it is, so calls run with no interceptor.
    if (metrics == nullptr) return;
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(metrics::countServedCalls(*metrics));
    builder.experimental().SetInterceptorCreators(std::move(interceptors));
  });
  if (!server.ok()) {
    logger.withError(server.error()).fatal("Failed creating gRPC server");
    return nullptr;
  }
  // The upstream keeps a reference to the server object; moving the unique_ptr out at the end does
  // not move that object, so the reference stays good.
  const std::shared_ptr<http2_front::Upstream> upstream = grpcUpstream(**server);
  // The health prefix is routed even when `health` is null; gRPC then answers its calls
  // UNIMPLEMENTED.
  for (const char* prefix : {"/corvane.reconfig.v1.Reconfig", "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                             "/corvane.fleet.v1.Fleet", "/grpc.health.v1.Health"}) {
    if (Status added = router.addRoute(prefix, upstream); !added.ok()) {
      logger.withError(added.error()).fatal("Failed creating gRPC server");
      return nullptr;
    }
  }
  router.open();
  return std::move(server).value();
}

std::unique_ptr<grpc_health::HealthService> newHealthService() {
  return std::make_unique<grpc_health::HealthService>(
      std::vector<std::string>{corvane::reconfig::v1::Reconfig::service_full_name(),
                               corvane::fleet::v1::Fleet::service_full_name()});
}

}  // namespace corvane::app
