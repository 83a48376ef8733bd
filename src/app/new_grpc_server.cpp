#include "app/new_grpc_server.h"

#include "http2_front/grpc_upstream.h"
#include "metrics/grpc_interceptors.h"

namespace corvane::app {

std::unique_ptr<grpc::Server> newGrpcServer(const CallContext&, reconfig::ReconfigGrpcServer& reconfigGrpcServer,
                                            fleet::FleetGrpcServer& fleetGrpcServer, http2_front::Router& router,
                                            const logging::Logger& logger, metrics::ServerMetrics* metrics) {
  auto server = http2_front::buildGrpcServer({&reconfigGrpcServer, &fleetGrpcServer}, [metrics](grpc::ServerBuilder& builder) {
    if (metrics == nullptr) return;
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(metrics::countServedCalls(*metrics));
    builder.experimental().SetInterceptorCreators(std::move(interceptors));
  });
  if (!server.ok()) {
    logger.withError(server.error()).fatal("Failed creating gRPC server");
    return nullptr;
  }
  auto upstream = std::make_shared<http2_front::GrpcUpstream>(**server);
  for (const char* prefix : {"/corvane.reconfig.v1.Reconfig", "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                             "/corvane.fleet.v1.Fleet"}) {
    if (Status added = router.addRoute(prefix, upstream); !added.ok()) {
      logger.withError(added.error()).fatal("Failed creating gRPC server");
      return nullptr;
    }
  }
  router.open();
  return std::move(server).value();
}

}  // namespace corvane::app
