#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "logging/logger.h"
#include "metrics/metrics_http_server.h"
#include "metrics/readiness.h"
#include "metrics/server_metrics.h"
#include "redis/client.h"
#include "settings/settings.h"

namespace corvane::app {

// Whether METRICS_PORT is set (not empty), valid or not.
bool metricsWanted(const settings::Environment& environment);

// The metrics listener's port: METRICS_PORT from the environment, a number
// from 0 (a free port) to 65535. Unset or empty: none, and the server counts
// nothing. Anything else is a fatal line; `failed` tells.
std::optional<std::uint16_t> metricsPort(const settings::Environment& environment, const logging::Logger& logger,
                                         bool& failed);

// The full names ("/corvane.reconfig.v1.Reconfig/Noop") of the methods the
// server answers and counts, each counted from the start.
std::vector<std::string> servedMethods();

// Readiness of the peers the server has: the Store, and the Lambda service and
// Redis when configured, checked in the background from now on. Returns once
// each peer's first check has finished (a little over
// metrics::Readiness::kCheckTimeout at most).
std::unique_ptr<metrics::Readiness> newReadiness(
    std::shared_ptr<corvane::store::v1::Store::StubInterface> store,
    std::shared_ptr<corvane::lambda::v1::Lambda::StubInterface> lambda, std::shared_ptr<redis::RedisClient> redis);

// Listens for scrapes and probes on every address at `port`; a fatal line
// when it cannot.
std::unique_ptr<metrics::MetricsHttpServer> newMetricsServer(std::uint16_t port, metrics::ServerMetrics& metrics,
                                                             metrics::Readiness& readiness,
                                                             const logging::Logger& logger);

}  // namespace corvane::app
