#pragma once

#include <memory>

#include "peer_call/call_context.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "logging/logger.h"
#include "metrics/server_metrics.h"
#include "settings/settings.h"

namespace corvane::app {

// The Store client from `store-url`, proven by one Noop; a missing or broken
// Store is fatal.
std::shared_ptr<corvane::store::v1::Store::StubInterface> newStoreClient(const CallContext& appCtx,
                                                                         const settings::Settings& settings,
                                                                         const logging::Logger& logger,
                                                                         metrics::ServerMetrics* metrics = nullptr);

}  // namespace corvane::app
