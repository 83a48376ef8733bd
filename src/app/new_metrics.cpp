/*
 * Holds the pieces of the optional metrics endpoint: its port from the environment, the method
 * names to count, the peer checks behind readiness, and the HTTP server that reports them.
 * newReadiness blocks until the first checks are in or its wait runs out, and its result is passed
 * to newMetricsServer, so it has to be called first.
 */
#include "app/new_metrics.h"

#include <google/protobuf/descriptor.h>

#include <charconv>

#include "corvane/fleet/v1/fleet_service.grpc.pb.h"
#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"

namespace corvane::app {

// Does not parse the value: "abc" gives true here, and metricsPort is what rejects it.
bool metricsWanted(const settings::Environment& environment) {
  const std::optional<std::string> text = environment("METRICS_PORT");
  return text && !text->empty();
}

// An empty result has two meanings, told apart by `failed`: false when the variable is unset or
// empty, true when its value is bad. Check it before taking nullopt as "metrics off".
std::optional<std::uint16_t> metricsPort(const settings::Environment& environment, const logging::Logger& logger,
                                         bool& failed) {
  failed = false;
  const std::optional<std::string> text = environment("METRICS_PORT");
  if (!text || text->empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Each test catches a different input: "-1" or " 80" gives an error code, "80a" parses as 80 but
  // stops before the end, and "70000" fits an unsigned but is no port.
  if (ec != std::errc() || end != text->data() + text->size() || value > 65535) {
    failed = true;
    logger.withError(std::string_view("METRICS_PORT is not a port number (0 to 65535): \"" + *text + "\""))
        .fatal("Failed listening for metrics");
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::vector<std::string> servedMethods() {
  std::vector<std::string> methods;
  for (const std::string service :
       {corvane::reconfig::v1::Reconfig::service_full_name(), corvane::fleet::v1::Fleet::service_full_name()}) {
    // The names come from the descriptors compiled into the program, so a method added to either
    // proto is listed without a change here.
    const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
    if (descriptor == nullptr) continue;
    for (int i = 0; i < descriptor->method_count(); ++i) {
      methods.push_back("/" + service + "/" + std::string(descriptor->method(i)->name()));
    }
  }
  return methods;
}

std::unique_ptr<metrics::Readiness> newReadiness(
    std::shared_ptr<corvane::store::v1::Store::StubInterface> store,
    std::shared_ptr<corvane::lambda::v1::Lambda::StubInterface> lambda, std::shared_ptr<redis::RedisClient> redis) {
  std::vector<metrics::Readiness::Peer> peers;
  // The Store is a required peer: `store` is called without a null test, so it must not be null.
  // Each check captures its client's shared_ptr, which keeps the client alive as long as the check
  // exists.
  peers.push_back({"store", [store](const CallContext& context) -> Status {
                     // gRPC allows a ClientContext to serve one call only, so it is obtained
                     // inside the check, at every run.
                     const auto client = context.clientContext();
                     corvane::store::v1::NoopResponse response;
                     const grpc::Status status = store->Noop(client.get(), {}, &response);
                     if (!status.ok()) return Error::fromPeer(status);
                     return {};
                   }});
  if (lambda) {
    peers.push_back({"lambda", [lambda](const CallContext& context) -> Status {
                       const auto client = context.clientContext();
                       corvane::lambda::v1::NoopResponse response;
                       const grpc::Status status = lambda->Noop(client.get(), {}, &response);
                       if (!status.ok()) return Error::fromPeer(status);
                       return {};
                     }});
  }
  if (redis) {
    peers.push_back({"redis", [redis](const CallContext& context) { return redis->ping(context); }});
  }
  auto readiness = std::make_unique<metrics::Readiness>(std::move(peers));
  // The port opens with every peer's first answer in hand (or after the
  // checks' own deadline), so /readyz never has to say "not checked yet"
  // unless a check overran its deadline.
  readiness->awaitFirstChecks(metrics::Readiness::kCheckTimeout + std::chrono::milliseconds(500));
  return readiness;
}

std::unique_ptr<metrics::MetricsHttpServer> newMetricsServer(std::uint16_t port, metrics::ServerMetrics& metrics,
                                                             metrics::Readiness& readiness,
                                                             const logging::Logger& logger) {
  auto server = metrics::MetricsHttpServer::listen("0.0.0.0", port, metrics, readiness);
  if (!server.ok()) {
    logger.withError(server.error()).fatal("Failed listening for metrics");
    return nullptr;
  }
  // The port is asked of the server because METRICS_PORT=0 lets the system choose one.
  logger.infof("Serving metrics, health and readiness over HTTP on port %d", (*server)->port());
  return std::move(server).value();
}

}  // namespace corvane::app
