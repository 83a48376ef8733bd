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
#include <memory>
#include <mutex>
#include <string_view>

#include "http2_front/front_options.h"

namespace corvane::http2_front::detail {

// Where the guards take the time from; tests drive it by hand.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The guards by which the front ends a client connection or refuses one of
// its streams, each counted under a short name of its own
// (ServerMetrics::closedByGuard, refusedByGuard).
enum class Guard {
  RapidReset,          // the reset budget spent: GOAWAY ENHANCE_YOUR_CALM
  DecodedHeaderBlock,  // a header block decoded past maxDecodedHeaderBlockBytes: GOAWAY ENHANCE_YOUR_CALM
  StreamCap,           // a stream beyond maxConcurrentStreams: GOAWAY PROTOCOL_ERROR once the client has
                       // acknowledged the setting, RST_STREAM REFUSED_STREAM before
  HeaderListSize,      // a header list over maxHeaderListBytes: 431 (HTTP/1.1: then the connection closes)
  Http1BodySize,       // an HTTP/1.1 body over maxHttp1BodyBytes: 413, the connection closes
  RequestBytes,        // request bytes of unfinished calls over maxHeldRequestBytes: the call is reset
  IdleTimeout,         // nothing to do for idleTimeout
  HeaderTimeout,       // a header block not whole within headerReadTimeout
  WriteStall,          // nothing taken by the client for writeStallTimeout
  ConnectionCap,       // over maxConnections: closed as soon as accepted
  PerAddressCap,       // over maxConnectionsPerAddress: closed as soon as accepted
};

// The guard's name as counted: "rapid_reset", "decoded_header_block", ...
std::string_view guardName(Guard guard);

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
// all the connections of a server, against FrontOptions::maxHeldRequestBytes.
// Any thread may use it.
class HeldRequestBytes {
 public:
  explicit HeldRequestBytes(std::size_t bound) : bound_(bound) {}
  // Counts `n` more bytes; false, counting nothing, when that would go over the bound.
  bool hold(std::size_t n);
  void release(std::size_t n);
  std::size_t held() const;

 private:
  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
};

// One call's part of HeldRequestBytes: its request bytes beyond those free of
// the bound, given back when the call is forgotten.
class RequestBytesMeter {
 public:
  RequestBytesMeter() = default;
  ~RequestBytesMeter() {
    if (pool_) pool_->release(counted_);
  }
  RequestBytesMeter(const RequestBytesMeter&) = delete;
  RequestBytesMeter& operator=(const RequestBytesMeter&) = delete;
  // Whether bytes of the call were refused: it is being reset.
  bool refused() const { return refused_; }

 private:
  friend class ProtocolGuards;
  std::shared_ptr<HeldRequestBytes> pool_;
  bool refused_ = false;
  std::size_t seen_ = 0;     // request body bytes received on the call
  std::size_t counted_ = 0;  // of those, held against the bound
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
  explicit ProtocolGuards(const FrontOptions& options, SteadyClock clock = &std::chrono::steady_clock::now,
                          std::shared_ptr<HeldRequestBytes> heldRequests = nullptr);

  // ---- what the guards end or refuse, counted (FrontOptions::metrics) ----

  // The connection ends because of `guard`. Only the first guard to end a
  // connection counts: the others that fire while it ends do not.
  void endingConnection(Guard guard);
  // One of the client's streams is refused by `guard`; the connection goes on.
  void refusedStream(Guard guard) const;
  // Where the connection's traffic is counted; null when nothing is.
  metrics::ServerMetrics* metrics() const { return options_.metrics; }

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

  // The front reset a client stream with `code`. A stream the client broke
  // (PROTOCOL_ERROR, FLOW_CONTROL_ERROR, STREAM_CLOSED, FRAME_SIZE_ERROR:
  // nghttp2's answers to a misbehaving stream) spends the same budget as a
  // reset the client sent, since it costs the server as much; the front's
  // other resets (a refused or cancelled stream, an upstream's failure) do
  // not. False when the budget is spent.
  bool onOwnReset(uint32_t code);

  // `n` more request body bytes arrived for a call; false when holding them
  // would take the server past its bound on request bytes of unfinished
  // calls: the call is then to be reset (ENHANCE_YOUR_CALM), its bytes
  // dropped; so are all that follow. The first requestBytesFreeOfBound of
  // each call are not counted.
  bool onRequestData(RequestBytesMeter& meter, std::size_t n) const;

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
  bool ending_ = false;  // a guard has ended the connection
};

}  // namespace corvane::http2_front::detail
