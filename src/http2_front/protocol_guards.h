#pragma once

// The protocol guards of one client connection: every check by which the
// front refuses abuse of HTTP/2 and HTTP/1.1, as one unit that the sessions
// consult. Owns the rapid-reset budget, the header-list accounting of a
// stream, the bounds on HTTP/1.1 header blocks and bodies, and the limits
// handed to nghttp2 (the SETTINGS the front announces, and nghttp2's own
// limiters, kept as backstops). It decides; the sessions act (answer 431,
// reset, send GOAWAY), and tell it which guard they act for, so that it
// counts the connections and streams each guard ends or refuses. The numbers
// come from FrontOptions. The one guard that spans connections, the bound on
// request bytes held for unfinished calls, is shared by every connection of
// a server.

#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http2_front/front_options.h"

namespace corvane::http2_front::detail {

// Where the guards take the time from; tests drive it by hand.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The guards by which the front ends a client connection or refuses one of
// its streams, each counted under a short name of its own
// (FrontStats::closedByGuard, refusedByGuard).
enum class Guard {
  RapidReset,          // the reset budget spent: GOAWAY ENHANCE_YOUR_CALM
  DecodedHeaderBlock,  // a header block decoded past maxDecodedHeaderBlockBytes: GOAWAY ENHANCE_YOUR_CALM
  StreamCap,           // a stream beyond maxConcurrentStreams: GOAWAY PROTOCOL_ERROR once the client has
                       // acknowledged the setting, RST_STREAM REFUSED_STREAM before
  HeaderListSize,      // a header list over maxHeaderListBytes: 431 (HTTP/1.1: then the connection closes)
  Http1BodySize,       // an HTTP/1.1 body over maxHttp1BodyBytes: 413, the connection closes
  RequestBytes,        // request bytes of unfinished calls over maxHeldRequestBytes: the call is reset
  RequestBytesPerAddress,  // request bytes of one address's unfinished calls over
                           // maxHeldRequestBytesPerAddress: the call is reset
  RequestStalled,      // a request that made no progress for requestProgressTimeout: the call is reset
  UnfinishedRequests,  // a call beyond maxUnfinishedRequests whose request is still arriving:
                       // RST_STREAM REFUSED_STREAM before it goes upstream
  UnfinishedRequestsPerAddress,  // the same beyond maxUnfinishedRequestsPerAddress
  IdleTimeout,         // nothing to do for idleTimeout
  HeaderTimeout,       // a header block not whole within headerReadTimeout
  WriteStall,          // nothing taken by the client for writeStallTimeout
  ConnectionCap,       // over maxConnections: closed as soon as accepted
  PerAddressCap,       // over maxConnectionsPerAddress: closed as soon as accepted
};

// The guard's name as counted: "rapid_reset", "decoded_header_block", ...
std::string_view guardName(Guard guard);
// The names of the guards that may end a connection, and of those that may
// refuse a stream with the connection kept.
std::vector<std::string_view> connectionGuardNames();
std::vector<std::string_view> streamGuardNames();

// Spends one token per reset; tokens come back at a steady rate up to the burst.
class ResetBudget {
 public:
  ResetBudget(uint32_t burst, double perSecond, SteadyClock clock);

  // Spends a token; false when there is none.
  bool spend();

 private:
  SteadyClock clock_;
  double tokens_;
  double burst_;
  double perSecond_;
  std::chrono::steady_clock::time_point last_;
};

// The request body bytes passed on for calls that have not finished, over
// all the connections of a server: every byte is counted, by client address
// and in all. The first requestBytesReservedPerCall of each call are its
// share, counted against its address's reserve
// (maxReservedRequestBytesPerAddress) and the reserve of all
// (maxReservedRequestBytes) while both have room; every other byte against
// maxHeldRequestBytesPerAddress and maxHeldRequestBytes. So the bytes of
// unfinished calls never pass maxHeldRequestBytes + maxReservedRequestBytes,
// and a small call from an address that holds little passes however much
// the others hold. Any thread may use it.
class HeldRequestBytes {
 public:
  explicit HeldRequestBytes(const FrontOptions& options);

  // How `n` more bytes of a call from `address` were counted.
  struct Hold {
    bool ok = false;              // false: nothing counted, the call is over a bound
    Guard overBound = Guard::RequestBytes;  // which one, when not ok
    std::size_t reserved = 0;     // counted against the reserves
    std::size_t counted = 0;      // counted against the bounds
  };
  // Counts `n` more bytes of a call from `address` that has had `shareLeft`
  // bytes of its share unused.
  Hold hold(const std::string& address, std::size_t n, std::size_t shareLeft);
  void release(const std::string& address, std::size_t reserved, std::size_t counted);

  // A call from `address` whose request goes upstream before it has ended:
  // false (and `overBound` says which bound) when the address or the server
  // has maxUnfinishedRequests(PerAddress) such calls already.
  bool admitUnfinished(const std::string& address, Guard* overBound);
  // An admitted call's request ended, or the call did.
  void settleUnfinished(const std::string& address);
  std::size_t unfinished() const;

  // Every byte held, in all and from one address (reserved and counted).
  std::size_t held() const;
  std::size_t heldFrom(const std::string& address) const;
  // The most held at once since the last call (at least what is held now).
  std::size_t takePeak();

 private:
  struct Held {
    std::size_t reserved = 0;
    std::size_t counted = 0;
    std::size_t unfinished = 0;  // calls
    bool empty() const { return reserved == 0 && counted == 0 && unfinished == 0; }
  };
  void eraseIfEmpty(std::map<std::string, Held, std::less<>>::iterator it);
  const std::size_t bound_;
  const std::size_t boundPerAddress_;
  const std::size_t reserve_;
  const std::size_t reservePerAddress_;
  const std::size_t unfinishedBound_;
  const std::size_t unfinishedBoundPerAddress_;
  mutable std::mutex mutex_;
  Held total_;
  std::size_t peak_ = 0;
  std::map<std::string, Held, std::less<>> byAddress_;
};

// One call's part of HeldRequestBytes, given back when the call is forgotten
// (its place among the unfinished requests as soon as its request ends).
class RequestBytesMeter {
 public:
  RequestBytesMeter() = default;
  ~RequestBytesMeter() {
    if (!pool_) return;
    if (unfinished_) pool_->settleUnfinished(address_);
    pool_->release(address_, reserved_, counted_);
  }
  RequestBytesMeter(const RequestBytesMeter&) = delete;
  RequestBytesMeter& operator=(const RequestBytesMeter&) = delete;
  // Whether bytes of the call were refused: it is being reset.
  bool refused() const { return refused_; }

 private:
  friend class ProtocolGuards;
  std::shared_ptr<HeldRequestBytes> pool_;
  std::string address_;
  bool refused_ = false;
  bool unfinished_ = false;  // counted among the unfinished requests
  std::size_t seen_ = 0;      // request body bytes received on the call
  std::size_t reserved_ = 0;  // of those, held against the reserves
  std::size_t counted_ = 0;   // held against the bounds
};

// The decoded size of the header blocks that one side of a stream sends,
// counted against the header-list bound. Once a block has gone over the
// bound, the stream stays too large, whatever blocks follow.
class HeaderListMeter {
 public:
  // The next block is counted from zero: request trailers, or the headers of
  // a response after an informational one.
  void newBlock() { blockBytes_ = 0; }
  bool tooLarge() const { return tooLarge_; }

 private:
  friend class ProtocolGuards;
  std::size_t blockBytes_ = 0;
  bool tooLarge_ = false;
};

// nghttp2's own limiter of incoming RST_STREAM frames.
struct ResetRateLimit {
  uint64_t burst;
  uint64_t perSecond;
  bool operator==(const ResetRateLimit&) const = default;
};

class ProtocolGuards {
 public:
  // `heldRequests` is the server's bound on request bytes of unfinished
  // calls; without one, the connection has a bound of its own.
  // `clientAddress` is the address the connection's calls are counted under.
  explicit ProtocolGuards(const FrontOptions& options, SteadyClock clock = &std::chrono::steady_clock::now,
                          std::shared_ptr<HeldRequestBytes> heldRequests = nullptr, std::string clientAddress = {});

  // ---- what the guards end or refuse, counted (FrontOptions::stats) ----

  // The connection ends because of `guard`. Only the first guard to end a
  // connection counts: the others that fire while it ends do not.
  void endingConnection(Guard guard);
  // Whether a guard has ended the connection: no new stream goes upstream.
  bool connectionEnding() const { return ending_; }
  // One of the client's streams is refused by `guard`; the connection goes on.
  void refusedStream(Guard guard) const;
  // Where the connection's traffic is counted; null when nothing is.
  FrontStats* stats() const { return options_.stats; }

  // ---- HTTP/2 toward the client ----

  // The SETTINGS the front announces: concurrent streams and header-list size.
  std::array<nghttp2_settings_entry, 2> settings() const;

  // Whether `openStreams` client streams fill the connection's cap: a
  // protocol error on a new stream at the cap is the client's ignoring it.
  bool atStreamCap(std::size_t openStreams) const { return openStreams >= options_.maxConcurrentStreams; }

  // nghttp2's own reset limiter on the client's session: a backstop looser
  // than the budget below, which counts only resets of unanswered streams.
  ResetRateLimit resetBackstop() const;
  void limitClientSession(nghttp2_option* option) const;

  // A header field that one side of a stream sent, counted into `meter`;
  // false once the stream's header list is over the bound: the field is then
  // not passed on, nor are the rest.
  bool onHeaderField(HeaderListMeter& meter, std::string_view name, std::string_view value) const;
  // Whether the header block being decoded has gone past the bound on what
  // a client's block may decode to: the connection is then to end with
  // GOAWAY ENHANCE_YOUR_CALM at once, the rest of the block not decoded.
  bool headerBlockWasteful(const HeaderListMeter& meter) const {
    return meter.blockBytes_ > options_.maxDecodedHeaderBlockBytes;
  }

  // The client reset a stream; `answerComplete` when the front had sent all
  // of its answer. False when the client has spent its reset budget: the
  // connection is then to end with GOAWAY ENHANCE_YOUR_CALM.
  bool onPeerReset(bool answerComplete);

  // The front reset a client stream, whatever the cause (a malformed frame
  // or field, a guard, trailers over the bound, a refused or stalled
  // stream, an upstream's failure): each such reset costs the server what a
  // reset the client sent does, a call started and cancelled, and a client
  // that provokes them must not get them for free. Only the reset that
  // tells a client to stop sending once its answer is complete
  // (`answerComplete`, RFC 9113 section 8.1) is free, as is the client's
  // reset of an answered stream. False when the budget is spent: the
  // connection is then to end with GOAWAY ENHANCE_YOUR_CALM.
  bool onOwnReset(bool answerComplete);

  // `n` more request body bytes arrived for a call; false when holding them
  // would take the call's address or the server past its bound on request
  // bytes of unfinished calls (HeldRequestBytes): the call is then to be
  // reset (ENHANCE_YOUR_CALM), its bytes dropped; so are all that follow.
  // `overBound` then says which bound.
  bool onRequestData(RequestBytesMeter& meter, std::size_t n, Guard* overBound = nullptr) const;

  // A call is about to go upstream with its request not yet ended: false
  // when its address or the server is at its bound of such calls
  // (HeldRequestBytes::admitUnfinished, `overBound` says which); the stream
  // is then to be refused (REFUSED_STREAM) and never reaches a handler.
  bool onUnfinishedRequest(RequestBytesMeter& meter, Guard* overBound) const;
  // The call's request ended, or the call did: it no longer counts among
  // the unfinished requests.
  void onRequestSettled(RequestBytesMeter& meter) const;

  // ---- HTTP/2 toward an upstream ----

  // The largest header block sent upstream: requests pass with any header
  // list the client side accepts (the upstream judges them), HPACK's
  // overhead included.
  std::size_t upstreamHeaderBlockLimit() const;
  void limitUpstreamSession(nghttp2_option* option) const;

  // ---- HTTP/1.1 ----

  // Whether a whole header block (request line to the blank line included)
  // of `bytes` is within the bound.
  bool http1HeaderBlockFits(std::size_t bytes) const { return bytes <= options_.maxHeaderListBytes; }
  // Whether a header block of which `bufferedBytes` have come, without its
  // end, can still end within the bound.
  bool http1PartialHeaderBlockFits(std::size_t bufferedBytes) const {
    return bufferedBytes < options_.maxHeaderListBytes;
  }
  // The HTTP/1.1 parser's own header limit: the exact bound is checked above
  // on the raw block, this one is a backstop.
  uint32_t http1ParserHeaderLimit() const { return 2 * options_.maxHeaderListBytes; }
  std::size_t http1BodyLimit() const { return options_.maxHttp1BodyBytes; }
  // The bound on a chunk line (its size and extensions) of a chunked body,
  // and on its trailer section: the header bound, like the head's.
  std::size_t http1ChunkLineLimit() const { return options_.maxHeaderListBytes; }

 private:
  const FrontOptions options_;
  ResetBudget resets_;
  std::shared_ptr<HeldRequestBytes> heldRequests_;
  const std::string clientAddress_;
  bool ending_ = false;  // a guard has ended the connection
};

}  // namespace corvane::http2_front::detail
