/*
 * Decides when a client has gone past a limit and reports which limit it was to the stats. A
 * ProtocolGuards holds the reset budget and client address, while the caller passes in a meter for
 * each header list or request being measured. Request data goes from onRequestData to
 * HeldRequestBytes::hold, and the meter records what was booked, where and for which address, so
 * that the same amounts can be given back. HeldRequestBytes may be shared by several guards, so
 * its public methods lock its mutex and change the totals and the address entry together.
 */
#include "http2_front/protocol_guards.h"

#include <algorithm>
#include <cmath>
#include <utility>


namespace corvane::http2_front::detail {

// The names are string literals, so the views stay valid for the whole run. A value outside the
// enum gives "unknown".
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
    case Guard::RequestBytesPerAddress:
      return "request_bytes_per_address";
    case Guard::RequestStalled:
      return "request_stalled";
    case Guard::UnfinishedRequests:
      return "unfinished_requests";
    case Guard::UnfinishedRequestsPerAddress:
      return "unfinished_requests_per_address";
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

// Kept by hand, like streamGuardNames(): a new Guard is listed only once it is added there.
// StreamCap and HeaderListSize are in both lists.
std::vector<std::string_view> connectionGuardNames() {
  std::vector<std::string_view> names;
  for (Guard guard : {Guard::RapidReset, Guard::DecodedHeaderBlock, Guard::StreamCap, Guard::HeaderListSize,
                      Guard::Http1BodySize, Guard::IdleTimeout, Guard::HeaderTimeout, Guard::WriteStall,
                      Guard::ConnectionCap, Guard::PerAddressCap}) {
    names.push_back(guardName(guard));
  }
  return names;
}

std::vector<std::string_view> streamGuardNames() {
  std::vector<std::string_view> names;
  for (Guard guard : {Guard::StreamCap, Guard::HeaderListSize, Guard::RequestBytes, Guard::RequestBytesPerAddress,
                      Guard::RequestStalled, Guard::UnfinishedRequests, Guard::UnfinishedRequestsPerAddress}) {
    names.push_back(guardName(guard));
  }
  return names;
}

// The budget starts full. Members are initialised in declaration order, so clock_ must be declared
// before last_, which calls it.
ResetBudget::ResetBudget(uint32_t burst, double perSecond, SteadyClock clock)
    : clock_(std::move(clock)), tokens_(burst), burst_(burst), perSecond_(perSecond), last_(clock_()) {}

bool ResetBudget::spend() {
  const auto now = clock_();
  // Tokens come back with elapsed time, in fractions, up to the burst. At 10 per second, an empty
  // budget holds 2.5 after 0.25 s: two calls at that moment succeed and the third is refused with
  // 0.5 kept.
  tokens_ = std::min<double>(burst_, tokens_ + perSecond_ * std::chrono::duration<double>(now - last_).count());
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

HeldRequestBytes::HeldRequestBytes(const FrontOptions& options)
    : bound_(options.maxHeldRequestBytes),
      boundPerAddress_(options.maxHeldRequestBytesPerAddress),
      reserve_(options.maxReservedRequestBytes),
      reservePerAddress_(options.maxReservedRequestBytesPerAddress),
      unfinishedBound_(options.maxUnfinishedRequests),
      unfinishedBoundPerAddress_(options.maxUnfinishedRequestsPerAddress) {}

namespace {
// The subtraction is unsigned, so `used` is capped first: 12 used of 10 leaves 0 rather than a
// huge number.
std::size_t room(std::size_t bound, std::size_t used) { return bound - std::min(bound, used); }
}  // namespace

// Splits `n` into a reserved part and a part counted against the bounds. Checking and booking
// happen under one lock, so two connections cannot both take the last room, and a refusal books
// nothing although the returned split is filled in.
HeldRequestBytes::Hold HeldRequestBytes::hold(const std::string& address, std::size_t n, std::size_t shareLeft) {
  std::lock_guard lock(mutex_);
  auto it = byAddress_.find(address);
  const Held from = it == byAddress_.end() ? Held{} : it->second;
  Hold hold;
  // The tightest of the four limits wins: with n 100, 60 left of the share, 40 free in the whole
  // reserve and 80 for the address, 40 are reserved and 60 counted.
  hold.reserved = std::min({n, shareLeft, room(reserve_, total_.reserved), room(reservePerAddress_, from.reserved)});
  hold.counted = n - hold.reserved;
  // Checked before the overall bound, so when both are exceeded the address is the one reported.
  // Filling a bound exactly is allowed.
  if (hold.counted > room(boundPerAddress_, from.counted)) {
    hold.overBound = Guard::RequestBytesPerAddress;
    return hold;
  }
  if (hold.counted > room(bound_, total_.counted)) {
    hold.overBound = Guard::RequestBytes;
    return hold;
  }
  hold.ok = true;
  // An empty piece succeeds without making an address entry, which no later release would remove.
  if (n == 0) return hold;
  if (it == byAddress_.end()) it = byAddress_.emplace(address, Held{}).first;
  it->second.reserved += hold.reserved;
  it->second.counted += hold.counted;
  total_.reserved += hold.reserved;
  total_.counted += hold.counted;
  peak_ = std::max(peak_, total_.reserved + total_.counted);
  return hold;
}

// Takes the two parts as hold() split them, since each has its own bound. Each subtraction is
// capped at what is booked, so the unsigned counts cannot wrap below zero.
void HeldRequestBytes::release(const std::string& address, std::size_t reserved, std::size_t counted) {
  std::lock_guard lock(mutex_);
  total_.reserved -= std::min(reserved, total_.reserved);
  total_.counted -= std::min(counted, total_.counted);
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return;
  it->second.reserved -= std::min(reserved, it->second.reserved);
  it->second.counted -= std::min(counted, it->second.counted);
  eraseIfEmpty(it);
}

// Keeps the map from growing with each address that ever connected. The caller holds mutex_ and
// must not use `it` afterwards, as it may have been erased.
void HeldRequestBytes::eraseIfEmpty(std::map<std::string, Held, std::less<>>::iterator it) {
  if (it->second.empty()) byAddress_.erase(it);
}

// Both bounds are checked before either count is raised, so a refusal leaves nothing to settle.
// `overBound` is written without a null check and must point to a Guard.
bool HeldRequestBytes::admitUnfinished(const std::string& address, Guard* overBound) {
  std::lock_guard lock(mutex_);
  auto it = byAddress_.find(address);
  if (it != byAddress_.end() && it->second.unfinished >= unfinishedBoundPerAddress_) {
    *overBound = Guard::UnfinishedRequestsPerAddress;
    return false;
  }
  // The request being admitted is not yet in the total, hence >=: with a bound of 2, two are
  // admitted and the third is refused.
  if (total_.unfinished >= unfinishedBound_) {
    *overBound = Guard::UnfinishedRequests;
    return false;
  }
  if (it == byAddress_.end()) it = byAddress_.emplace(address, Held{}).first;
  ++it->second.unfinished;
  ++total_.unfinished;
  return true;
}

void HeldRequestBytes::settleUnfinished(const std::string& address) {
  std::lock_guard lock(mutex_);
  total_.unfinished -= std::min<std::size_t>(1, total_.unfinished);
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return;
  it->second.unfinished -= std::min<std::size_t>(1, it->second.unfinished);
  eraseIfEmpty(it);
}

std::size_t HeldRequestBytes::unfinished() const {
  std::lock_guard lock(mutex_);
  return total_.unfinished;
}

std::size_t HeldRequestBytes::held() const {
  std::lock_guard lock(mutex_);
  return total_.reserved + total_.counted;
}

std::size_t HeldRequestBytes::takePeak() {
  std::lock_guard lock(mutex_);
  // The next peak starts from what is still held, not from zero: with a peak of 900 and 300 held
  // now, this gives 900 and the next call gives at least 300.
  return std::exchange(peak_, total_.reserved + total_.counted);
}

std::size_t HeldRequestBytes::heldFrom(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = byAddress_.find(address);
  return it == byAddress_.end() ? 0 : it->second.reserved + it->second.counted;
}

// Without a shared pool the guards make their own, and the request bounds then cover only the
// requests that pass through this object.
ProtocolGuards::ProtocolGuards(const FrontOptions& options, SteadyClock clock,
                               std::shared_ptr<HeldRequestBytes> heldRequests, std::string clientAddress)
    : options_(options),
      resets_(options.resetBurst, options.resetsPerSecond, std::move(clock)),
      heldRequests_(heldRequests ? std::move(heldRequests) : std::make_shared<HeldRequestBytes>(options)),
      clientAddress_(std::move(clientAddress)) {}

void ProtocolGuards::endingConnection(Guard guard) {
  // Only the first guard to end the connection is counted; refusedStream() has no such latch and
  // counts each call.
  if (ending_) return;
  ending_ = true;
  if (options_.stats) options_.stats->closedByGuard(guardName(guard));
}

void ProtocolGuards::refusedStream(Guard guard) const {
  if (options_.stats) options_.stats->refusedByGuard(guardName(guard));
}

// HTTP/2 treats the header list size as advice to the peer, so announcing it does not replace the
// measuring in onHeaderField().
std::array<nghttp2_settings_entry, 2> ProtocolGuards::settings() const {
  return {{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.maxHeaderListBytes},
  }};
}

// Gives nghttp2 a limit twice as loose as ResetBudget. The burst is widened before doubling so
// that it cannot wrap, and the rate is rounded up first: 2.5 per second becomes 3, then 6; a
// negative rate becomes 0.
ResetRateLimit ProtocolGuards::resetBackstop() const {
  return {2 * static_cast<uint64_t>(options_.resetBurst),
          2 * static_cast<uint64_t>(std::ceil(std::max(0.0, options_.resetsPerSecond)))};
}

void ProtocolGuards::limitClientSession(nghttp2_option* option) const {
  const ResetRateLimit backstop = resetBackstop();
  nghttp2_option_set_stream_reset_rate_limit(option, backstop.burst, backstop.perSecond);
}

bool ProtocolGuards::onHeaderField(HeaderListMeter& meter, std::string_view name, std::string_view value) const {
  // HTTP/2 counts 32 bytes for each field on top of its name and value, so "te: trailers" adds 2 +
  // 8 + 32 = 42. A list exactly at the limit passes; once over, the meter stays too large.
  meter.blockBytes_ += name.size() + value.size() + 32;
  if (meter.blockBytes_ > options_.maxHeaderListBytes) meter.tooLarge_ = true;
  return !meter.tooLarge_;
}

bool ProtocolGuards::onRequestData(RequestBytesMeter& meter, std::size_t n, Guard* overBound) const {
  // A refusal is final for this meter, even if room comes free later.
  if (meter.refused_) return false;
  // The share is the call's first bytes: once a byte of the call has been
  // counted against the bounds, the rest of its share is gone.
  const std::size_t shareLeft = meter.counted_ > 0 ? 0
                                                   : options_.requestBytesReservedPerCall -
                                                         std::min(options_.requestBytesReservedPerCall, meter.seen_);
  // With 1000 bytes reserved per call and 600 seen, 400 of the share are left: a piece of 500 has
  // at most 400 reserved and at least 100 counted, and after that the share is 0.
  const HeldRequestBytes::Hold hold = heldRequests_->hold(clientAddress_, n, shareLeft);
  if (!hold.ok) {
    meter.refused_ = true;
    if (overBound) *overBound = hold.overBound;
    return false;
  }
  // Set at the first booking, so that what the meter holds goes back to the same pool and address.
  if (n > 0 && !meter.pool_) {
    meter.pool_ = heldRequests_;
    meter.address_ = clientAddress_;
  }
  meter.reserved_ += hold.reserved;
  meter.counted_ += hold.counted;
  meter.seen_ += n;
  return true;
}

bool ProtocolGuards::onUnfinishedRequest(RequestBytesMeter& meter, Guard* overBound) const {
  // A request takes one place however often this is called.
  if (meter.unfinished_) return true;
  if (!heldRequests_->admitUnfinished(clientAddress_, overBound)) return false;
  meter.unfinished_ = true;
  if (!meter.pool_) {
    meter.pool_ = heldRequests_;
    meter.address_ = clientAddress_;
  }
  return true;
}

void ProtocolGuards::onRequestSettled(RequestBytesMeter& meter) const {
  // Makes a repeated call harmless, so one request cannot give back two places. pool_ is set
  // whenever unfinished_ is, so it can be used below.
  if (!meter.unfinished_) return;
  meter.unfinished_ = false;
  meter.pool_->settleUnfinished(meter.address_);
}

// A reset after the complete answer costs nothing, as spend() is then not called. Resets from
// either side draw on the same budget, and false means it is used up.
bool ProtocolGuards::onPeerReset(bool answerComplete) { return answerComplete || resets_.spend(); }

bool ProtocolGuards::onOwnReset(bool answerComplete) { return answerComplete || resets_.spend(); }

// Leaves 64 KiB above the list size accepted from a client: a limit of 16384 gives 81920. Without
// that margin, a list close to the limit could fail on its way upstream once fields are added.
std::size_t ProtocolGuards::upstreamHeaderBlockLimit() const { return options_.maxHeaderListBytes + 64 * 1024; }

void ProtocolGuards::limitUpstreamSession(nghttp2_option* option) const {
  nghttp2_option_set_max_send_header_block_length(option, upstreamHeaderBlockLimit());
}

}  // namespace corvane::http2_front::detail
