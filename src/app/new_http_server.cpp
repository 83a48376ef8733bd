/*
 * Starts the front's HTTP server on a listener that already exists, handing it the router, the
 * metrics and two log callbacks. A failed start is logged as an error, not as fatal, so the caller
 * has to check for null.
 */
#include "app/new_http_server.h"

namespace corvane::app {

std::unique_ptr<http2_front::Http2Server> newHttpServer(const CallContext&, http2_front::Listener listener,
                                                        std::shared_ptr<http2_front::Router> router,
                                                        const logging::Logger& logger,
                                                        metrics::ServerMetrics* metrics) {
  http2_front::FrontOptions options;
  options.stats = metrics;
  // This callback and the error callback below hold `logger` by reference, so it must outlive the
  // server.
  options.warn = [&logger](const std::string& line) { logger.warn(line); };
  auto server = http2_front::Http2Server::start(
      std::move(listener), std::move(router),
      [&logger](const Error& error) { logger.withError(error).error("Failed serving http2 connections"); },
      std::move(options));
  if (!server.ok()) {
    logger.withError(server.error()).error("Failed serving http2 connections");
    return nullptr;
  }
  return std::move(server).value();
}

}  // namespace corvane::app
