#pragma once

// The client handler: what the client's bytes are. Owns protocol detection
// (the HTTP/2 connection preface, sent with prior knowledge, versus
// HTTP/1.1), reading HTTP/1.1 requests and answering them (404, 400 for a
// routed one, refusals that close the connection), and the h2c upgrade,
// which hands the request to the downstream session as stream 1. Once the
// connection speaks HTTP/2, bytes pass straight to the downstream session.
// The HTTP/1.1 answers and helpers themselves are in http1.h.

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http2_front/chunked_body.h"
#include "http2_front/front_options.h"
#include "http2_front/http1.h"
#include "http2_front/protocol_guards.h"
#include "http2_front/router.h"

namespace corvane::http2_front::detail {

class ConnectionControl;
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
  bool speaksHttp2() const { return mode_ == Mode::Http2; }

  // ---- what the client has the connection do, for its time-outs ----

  enum class Activity {
    Idle,           // nothing begun: no request (HTTP/1.1), no stream open (HTTP/2), no byte yet
    ReadingHeader,  // a request head or HTTP/2 header block (or the preface) has begun and not ended
    Busy,           // anything else: a stream open, a body coming, an answer on its way, the end
  };
  Activity activity() const;
  // Requests and header blocks begun so far: each one starts the idle and
  // header clocks afresh.
  uint64_t headersBegun() const { return http1Requests_ + watch_.blocksBegun(); }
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
  enum class Mode { Detect, Http1, Http2 };
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  bool startHttp2();
  void feedHttp2(const uint8_t* data, std::size_t length);
  void feedHttp1(std::string_view bytes);
  // How far the request being read has come.
  enum class Http1Read {
    Refused,   // answered with an error: nothing more is read
    NeedMore,  // every byte here is taken; the rest is still to come
    Whole,     // the head (readHttp1Head) or the whole request (readHttp1Body)
  };
  void beginHttp1Request();
  Http1Read readHttp1Head();
  Http1Read readHttp1Body();
  void continueIfExpected();
  // Whether the HTTP/1.1 answers queued for the client are over their bound.
  bool answersPiledUp() const;
  // Checks the lines of the header block that have arrived whole: the size
  // of the block (request line to blank line) once its blank line is there,
  // 0 until then, none when a line is malformed (a bare LF or CR, a control
  // character, a request line or field line of the wrong form).
  std::optional<std::size_t> scanHead();
  // Answers a request that cannot be read, then closes. A 431 or a 413 is
  // the refusal of a bound: the connection ends by that guard.
  void refuseHttp1(const http1::Refusal& refusal);
  void handleHttp1(Request& request);
  // Switches to HTTP/2 with the request as stream 1; false when the
  // request's HTTP2-Settings cannot be used.
  bool upgrade(Request& request);

  const Router& router_;
  ProtocolGuards& guards_;
  const FrontOptions& options_;
  DownstreamSession& down_;
  ConnectionControl& control_;

  Mode mode_ = Mode::Detect;
  std::string detect_;  // the first bytes, while they may still be the preface

  std::string http1_;  // HTTP/1.1 bytes not yet parsed
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  // A chunked body is decoded here rather than by the parser, whose chunk
  // parsing holds bytes without bound and decides differently depending on
  // how they arrive.
  std::optional<http1::ChunkedBody> chunked_;
  std::size_t headScan_ = 0;   // the first byte of the header block not yet checked
  std::size_t lineStart_ = 0;  // where the line being checked begins
  bool sentContinue_ = false;
  uint64_t http1Requests_ = 0;
  bool draining_ = false;  // the next HTTP/1.1 answer is the last, and an upgrade ends at once

  HeaderBlockWatch watch_;
};

}  // namespace corvane::http2_front::detail
