#pragma once

// The client handler: what the client's bytes are. Owns protocol detection
// (the HTTP/2 connection preface, sent with prior knowledge, versus
// HTTP/1.1) and hands the connection to the session of its protocol: the
// HTTP/1.1 session (http1_session.h), or the downstream HTTP/2 session, to
// which it also hands the connection when an h2c upgrade succeeds. Once the
// connection speaks HTTP/2, bytes pass straight to the downstream session;
// the handler only follows where their header blocks begin and end
// (HeaderBlockWatch). It answers the connection's time-outs and the order to
// drain by the protocol spoken.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http2_front/connection.h"
#include "http2_front/front_options.h"
#include "http2_front/http1_session.h"
#include "http2_front/protocol_guards.h"
#include "http2_front/router.h"

namespace corvane::http2_front::detail {

class DownstreamSession;

// Follows the client's HTTP/2 bytes (from the connection preface on) only as
// far as frame boundaries, to tell whether a header block (a HEADERS frame
// and the CONTINUATION frames that end it) has begun and not yet ended. It
// checks nothing: nghttp2 does.
class HeaderBlockWatch {
 public:
  void feed(const uint8_t* data, std::size_t length);
  // Whether the preface or a header block has begun and not yet ended.
  bool open() const;
  // HEADERS frames begun so far.
  uint64_t blocksBegun() const { return blocks_; }

 private:
  void frameEnded();

  std::size_t prefaceLeft_ = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
  std::array<uint8_t, 9> head_{};  // a frame header as it arrives
  std::size_t headHave_ = 0;
  std::size_t payloadLeft_ = 0;
  bool inBlock_ = false;          // the frame being read is part of a header block
  bool endsBlock_ = false;        // ... with END_HEADERS
  bool awaitingContinuation_ = false;
  uint64_t blocks_ = 0;
};

class ClientHandler {
 public:
  ClientHandler(const Router& router, ProtocolGuards& guards, const FrontOptions& options, DownstreamSession& down,
                ConnectionControl& control)
      : router_(router), guards_(guards), options_(options), down_(down), control_(control) {}

  ClientHandler(const ClientHandler&) = delete;
  ClientHandler& operator=(const ClientHandler&) = delete;

  // Bytes from the client.
  void onBytes(const uint8_t* data, std::size_t length);
  // Whether the connection has switched to HTTP/2 (by preface or upgrade).
  bool speaksHttp2() const { return protocol_ == Protocol::Http2; }

  // ---- what the client has the connection do, for its time-outs ----

  using Activity = ConnectionActivity;
  Activity activity() const;
  // Requests and header blocks begun so far: each one starts the idle and
  // header clocks afresh.
  uint64_t headersBegun() const;
  // The connection did nothing for the idle time-out: GOAWAY NO_ERROR on
  // HTTP/2, else it closes.
  void onIdleTimeout();
  // A header block did not arrive whole in time: GOAWAY ENHANCE_YOUR_CALM on
  // HTTP/2, 408 on HTTP/1.1, else the connection closes.
  void onHeaderTimeout();

  // The server is stopping: HTTP/2 ends gracefully (the streams begun are
  // served), HTTP/1.1 ends once the request in progress, if any, is
  // answered, and a connection whose protocol is not known yet closes now.
  void drain();

  // ---- HTTP/1.1 answers the client does not take ----

  // Whether the connection is to read more from the client: not while the
  // HTTP/1.1 answers queued for it are over their bound.
  bool wantsBytes() const;
  // Goes on with HTTP/1.1 requests already read, now that the client took
  // answers; true when it did anything (an answer, a refusal, bytes used).
  bool resume();

 private:
  // The protocol the connection speaks. It moves only forward: from
  // Detecting to Http1 or Http2, and from Http1 to Http2 by the upgrade.
  enum class Protocol { Detecting, Http1, Http2 };

  void detect(const uint8_t* data, std::size_t length);
  void feedHttp1(std::string_view bytes);
  // After an h2c upgrade, the connection is the downstream session's, with
  // what the client sent after the upgrade request.
  void handOverIfUpgraded();
  void feedHttp2(const uint8_t* data, std::size_t length);

  const Router& router_;
  ProtocolGuards& guards_;
  const FrontOptions& options_;
  DownstreamSession& down_;
  ConnectionControl& control_;

  Protocol protocol_ = Protocol::Detecting;
  std::string detect_;  // the first bytes, while they may still be the preface
  std::optional<Http1Session> http1_;  // from the first byte that is not the preface's
  HeaderBlockWatch watch_;
};

}  // namespace corvane::http2_front::detail
