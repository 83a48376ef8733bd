#pragma once

#include <optional>

#include "peer_call/call_context.h"
#include "http2_front/listener.h"
#include "logging/logger.h"
#include "settings/settings.h"

namespace corvane::app {

// Listens for TCP on 0.0.0.0 at `port`; a failure is fatal.
std::optional<http2_front::Listener> newListener(const CallContext& appCtx, const settings::Settings& settings,
                                                 const logging::Logger& logger);

}  // namespace corvane::app
