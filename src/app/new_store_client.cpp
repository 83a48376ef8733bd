#include "app/new_store_client.h"

#include "app/peer_check.h"

namespace corvane::app {

std::shared_ptr<corvane::store::v1::Store::StubInterface> newStoreClient(const CallContext&,
                                                                         const settings::Settings& settings,
                                                                         const logging::Logger& logger) {
  const std::string url = settings.text("store-url");
  if (url.empty()) {
    logger.fatal("No Store URL provided");
    return nullptr;
  }
  return connectGrpcPeer<corvane::store::v1::Store, corvane::store::v1::NoopRequest, corvane::store::v1::NoopResponse>(
      settings, logger, url, {.malformed = "Malformed Store URL", .attached = "Attached to Store at %s"});
}

}  // namespace corvane::app
