#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "peer_call/call_context.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "metrics/server_metrics.h"
#include "settings/settings.h"
#include "urls/url.h"

namespace corvane::app {

// How long a start-up check may wait for a peer that accepted the connection
// but does not answer: `peer-check-timeout` (PEER_CHECK_TIMEOUT) in seconds,
// 60 when unset or unreadable.
std::chrono::seconds peerCheckTimeout(const settings::Settings& settings);

// The context of a start-up check: the root context, bounded by peerCheckTimeout.
CallContext startupCheckContext(const settings::Settings& settings);

// What a gRPC peer's connection steps log.
struct GrpcPeerTexts {
  std::string_view setting;    // the setting's key, named when its URL cannot be read
  std::string_view malformed;  // fatal when the URL cannot be read
  std::string_view attached;   // info with the URL, password masked
};

// A channel to `host` without transport security; with `metrics`, every call
// on it is counted as a call to the peer named `peer`.
std::shared_ptr<grpc::Channel> newPeerChannel(const std::string& host, metrics::ServerMetrics* metrics,
                                              const std::string& peer);

// Connects to the gRPC peer at `url` (only its host part is dialled, without
// transport security), makes its client with `makeStub` and proves the
// connection with one Noop. Every failure is a fatal line; gives none after
// one (when the logger does not end the process).
template <typename Stub, typename NoopRequest, typename NoopResponse>
std::shared_ptr<Stub> connectGrpcPeer(
    const settings::Settings& settings, const logging::Logger& logger, const std::string& url,
    const GrpcPeerTexts& texts,
    const std::function<std::shared_ptr<Stub>(const std::shared_ptr<grpc::Channel>&)>& makeStub,
    metrics::ServerMetrics* metrics, const std::string& peer) {
  const urls::ParseResult parsed = urls::parse(url);
  if (!parsed.url) {
    logger.withError(std::string_view(urls::invalidUrl(texts.setting, parsed.error))).fatal(std::string(texts.malformed));
    return nullptr;
  }
  const auto channel = newPeerChannel(parsed.url->host, metrics, peer);
  if (channel == nullptr) {
    logger.withError(std::string_view("cannot create a channel to " + parsed.url->host)).fatal("Could not connect");
    return nullptr;
  }
  std::shared_ptr<Stub> stub = makeStub(channel);
  const auto context = startupCheckContext(settings).clientContext();
  NoopResponse response;
  const grpc::Status status = stub->Noop(context.get(), NoopRequest(), &response);
  if (!status.ok()) {
    logger.withError(Error::fromPeer(status)).fatal("Could not ping to verify connect");
    return nullptr;
  }
  logger.infof(texts.attached, urls::redactPassword(url));
  return stub;
}

}  // namespace corvane::app
