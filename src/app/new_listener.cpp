/*
 * Opens the listening socket for the front and logs the port the listener reports, not the
 * setting. If the fatal line returns, a failure gives nullopt.
 */
#include "app/new_listener.h"

namespace corvane::app {

std::optional<http2_front::Listener> newListener(const CallContext&, const settings::Settings& settings,
                                                 const logging::Logger& logger) {
  auto listener = http2_front::Listener::listen("0.0.0.0", settings.uint16("port"));
  if (!listener.ok()) {
    logger.fatal("Failed listening");
    return std::nullopt;
  }
  logger.infof("Listening for gRPC via http2 on port %d", listener->port());
  return std::move(listener).value();
}

}  // namespace corvane::app
