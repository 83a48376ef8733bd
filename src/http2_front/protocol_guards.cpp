#include "http2_front/protocol_guards.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "metrics/server_metrics.h"

namespace corvane::http2_front::detail {

std::string_view guardName(Guard guard) {
  switch (guard) {
    case Guard::RapidReset:
      return "rapid_reset";
    case Guard::DecodedHeaderBlock:
      return "decoded_header_block";
    case Guard::StreamCap:
      return "stream_cap";
    case Guard::HeaderListSize:
      return "header_list_size";
    case Guard::Http1BodySize:
      return "http1_body_size";
    case Guard::RequestBytes:
      return "request_bytes";
    case Guard::IdleTimeout:
      return "idle_timeout";
    case Guard::HeaderTimeout:
      return "header_timeout";
    case Guard::WriteStall:
      return "write_stall";
    case Guard::ConnectionCap:
      return "connection_cap";
    case Guard::PerAddressCap:
      return "per_address_cap";
  }
  return "unknown";
}

ResetBudget::ResetBudget(uint32_t burst, double perSecond, SteadyClock clock)
    : clock_(std::move(clock)), tokens_(burst), burst_(burst), perSecond_(perSecond), last_(clock_()) {}

bool ResetBudget::spend() {
  const auto now = clock_();
  tokens_ = std::min<double>(burst_, tokens_ + perSecond_ * std::chrono::duration<double>(now - last_).count());
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool HeldRequestBytes::hold(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (n > bound_ - std::min(held_, bound_)) return false;
  held_ += n;
  return true;
}

void HeldRequestBytes::release(std::size_t n) {
  std::lock_guard lock(mutex_);
  held_ -= std::min(n, held_);
}

std::size_t HeldRequestBytes::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

ProtocolGuards::ProtocolGuards(const FrontOptions& options, SteadyClock clock,
                               std::shared_ptr<HeldRequestBytes> heldRequests)
    : options_(options),
      resets_(options.resetBurst, options.resetsPerSecond, std::move(clock)),
      heldRequests_(heldRequests ? std::move(heldRequests)
                                 : std::make_shared<HeldRequestBytes>(options.maxHeldRequestBytes)) {}

void ProtocolGuards::endingConnection(Guard guard) {
  if (ending_) return;
  ending_ = true;
  if (options_.metrics) options_.metrics->closedByGuard(guardName(guard));
}

void ProtocolGuards::refusedStream(Guard guard) const {
  if (options_.metrics) options_.metrics->refusedByGuard(guardName(guard));
}

std::array<nghttp2_settings_entry, 2> ProtocolGuards::settings() const {
  return {{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.maxHeaderListBytes},
  }};
}

ResetRateLimit ProtocolGuards::resetBackstop() const {
  return {2 * static_cast<uint64_t>(options_.resetBurst),
          2 * static_cast<uint64_t>(std::ceil(std::max(0.0, options_.resetsPerSecond)))};
}

void ProtocolGuards::limitClientSession(nghttp2_option* option) const {
  const ResetRateLimit backstop = resetBackstop();
  nghttp2_option_set_stream_reset_rate_limit(option, backstop.burst, backstop.perSecond);
}

bool ProtocolGuards::onHeaderField(HeaderListMeter& meter, std::string_view name, std::string_view value) const {
  meter.blockBytes_ += name.size() + value.size() + 32;
  if (meter.blockBytes_ > options_.maxHeaderListBytes) meter.tooLarge_ = true;
  return !meter.tooLarge_;
}

bool ProtocolGuards::onRequestData(RequestBytesMeter& meter, std::size_t n) const {
  if (meter.refused_) return false;
  const std::size_t free = meter.seen_ < options_.requestBytesFreeOfBound
                               ? std::min(n, options_.requestBytesFreeOfBound - meter.seen_)
                               : 0;
  const std::size_t counted = n - free;
  if (counted > 0) {
    if (!heldRequests_->hold(counted)) {
      meter.refused_ = true;
      return false;
    }
    meter.pool_ = heldRequests_;
    meter.counted_ += counted;
  }
  meter.seen_ += n;
  return true;
}

bool ProtocolGuards::onPeerReset(bool answerComplete) { return answerComplete || resets_.spend(); }

bool ProtocolGuards::onOwnReset(uint32_t code) {
  switch (code) {
    case NGHTTP2_PROTOCOL_ERROR:
    case NGHTTP2_FLOW_CONTROL_ERROR:
    case NGHTTP2_STREAM_CLOSED:
    case NGHTTP2_FRAME_SIZE_ERROR:
      return resets_.spend();
    default:
      return true;
  }
}

std::size_t ProtocolGuards::upstreamHeaderBlockLimit() const { return options_.maxHeaderListBytes + 64 * 1024; }

void ProtocolGuards::limitUpstreamSession(nghttp2_option* option) const {
  nghttp2_option_set_max_send_header_block_length(option, upstreamHeaderBlockLimit());
}

}  // namespace corvane::http2_front::detail
