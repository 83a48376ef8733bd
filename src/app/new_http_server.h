#pragma once

#include <memory>

#include "peer_call/call_context.h"
#include "http2_front/http2_server.h"
#include "logging/logger.h"
#include "metrics/server_metrics.h"

namespace corvane::app {

// The HTTP server, serving the listener in the background from now on:
// cleartext HTTP/2 (prior knowledge and h2c upgrade) and HTTP/1.1, every
// request through the router. Serving that ends other than by an orderly
// close is logged as an error.
std::unique_ptr<http2_front::Http2Server> newHttpServer(const CallContext& appCtx, http2_front::Listener listener,
                                                        std::shared_ptr<http2_front::Router> router,
                                                        const logging::Logger& logger,
                                                        metrics::ServerMetrics* metrics = nullptr);

}  // namespace corvane::app
