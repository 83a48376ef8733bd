/*
 * Makes the client of the Store, which is required: unlike the Lambda URL, an empty `store-url` is
 * fatal, and null comes back only if the logger returns. Connecting is left to connectGrpcPeer, as
 * for Lambda.
 */
#include "app/new_store_client.h"

#include "app/peer_check.h"
#include "store_client/checked_store_stub.h"

namespace corvane::app {

std::shared_ptr<corvane::store::v1::Store::StubInterface> newStoreClient(const CallContext&,
                                                                         const settings::Settings& settings,
                                                                         const logging::Logger& logger,
                                                                         metrics::ServerMetrics* metrics) {
  const std::string url = settings.text("store-url");
  if (url.empty()) {
    logger.fatal("No Store URL provided");
    return nullptr;
  }
  using Stub = corvane::store::v1::Store::StubInterface;
  return connectGrpcPeer<Stub, corvane::store::v1::NoopRequest, corvane::store::v1::NoopResponse>(
      settings, logger, url,
      {.setting = "store-url", .malformed = "Malformed Store URL", .attached = "Attached to Store at %s"},
      [](const std::shared_ptr<grpc::Channel>& channel) -> std::shared_ptr<Stub> {
        // The stub is a CheckedStoreStub rather than the generated one, so Store calls made
        // through the returned interface, the readiness Noop among them, go through it.
        return std::make_shared<storeclient::CheckedStoreStub>(channel);
      },
      metrics, "store");
}

}  // namespace corvane::app
