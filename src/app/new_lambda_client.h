#pragma once

#include <memory>

#include "peer_call/call_context.h"
#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "logging/logger.h"
#include "metrics/server_metrics.h"
#include "settings/settings.h"

namespace corvane::app {

// The Lambda client from `lambda-url` (LAMBDA_URL), proven by one Noop; none
// when no URL is set.
std::shared_ptr<corvane::lambda::v1::Lambda::StubInterface> newLambdaClient(const CallContext& appCtx,
                                                                            const settings::Settings& settings,
                                                                            const logging::Logger& logger,
                                                                            metrics::ServerMetrics* metrics = nullptr);

}  // namespace corvane::app
