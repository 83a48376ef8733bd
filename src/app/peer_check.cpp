/*
 * Supplies the channel and the time limit that connectGrpcPeer uses to prove a peer with one Noop
 * at start-up.
 */
#include "app/peer_check.h"

#include <charconv>

#include "metrics/grpc_interceptors.h"

namespace corvane::app {

std::chrono::seconds peerCheckTimeout(const settings::Settings& settings) {
  constexpr std::chrono::seconds kDefault(60);
  const std::string text = settings.text("peer-check-timeout");
  int seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be a positive int: "90" gives 90 s, while "60s" leaves text unread, "-5"
  // is not above 0 and "99999999999" is out of range, so these give 60 s.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds <= 0) return kDefault;
  return std::chrono::seconds(seconds);
}

std::shared_ptr<grpc::Channel> newPeerChannel(const std::string& host, metrics::ServerMetrics* metrics,
                                              const std::string& peer) {
  if (metrics == nullptr) return grpc::CreateChannel(host, grpc::InsecureChannelCredentials());
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(metrics::countPeerCalls(*metrics, peer));
  return grpc::experimental::CreateCustomChannelWithInterceptors(host, grpc::InsecureChannelCredentials(),
                                                                 grpc::ChannelArguments(), std::move(interceptors));
}

CallContext startupCheckContext(const settings::Settings& settings) {
  // The deadline is a fixed point in time, counted from this call, so make the context just before
  // the call it bounds.
  return CallContext::withDeadline(std::chrono::system_clock::now() + peerCheckTimeout(settings));
}

}  // namespace corvane::app
