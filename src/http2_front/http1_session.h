#pragma once

// The HTTP/1.1 session of a client connection: reading its requests (the
// head checked line by line, then parsed; the body by Content-Length or in
// chunks) and answering them (404, or 400 with the upstream's refusal for a
// routed one; refusals that close the connection), no request read while
// the answers pile up unread, and the h2c upgrade, which hands the request
// to the downstream session as stream 1 and the connection to HTTP/2. The
// client handler feeds it once it has found that the client speaks HTTP/1.1.
// The HTTP/1.1 answers and helpers themselves are in http1.h.

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http2_front/chunked_body.h"
#include "http2_front/connection.h"
#include "http2_front/front_options.h"
#include "http2_front/http1.h"
#include "http2_front/protocol_guards.h"
#include "http2_front/router.h"

namespace corvane::http2_front::detail {

class DownstreamSession;

class Http1Session {
 public:
  Http1Session(const Router& router, ProtocolGuards& guards, const FrontOptions& options, DownstreamSession& down,
               ConnectionControl& control)
      : router_(router), guards_(guards), options_(options), down_(down), control_(control) {}

  Http1Session(const Http1Session&) = delete;
  Http1Session& operator=(const Http1Session&) = delete;

  // Bytes from the client: requests are read and answered one after the
  // other as long as the answers queued for the client stay within their
  // bound; the rest waits, read or not.
  void feed(std::string_view bytes);
  // Whether an h2c upgrade switched the connection to HTTP/2: nothing more
  // is fed here then, and takeRest() gives what the client sent after the
  // upgrade request.
  bool upgraded() const { return upgraded_; }
  std::string takeRest();

  // ---- for the connection's time-outs ----

  // What the client has the connection do (the connection not ending).
  ConnectionActivity activity() const;
  // Requests begun so far: each one starts the idle and header clocks afresh.
  uint64_t requestsBegun() const { return requests_; }
  // The request head did not arrive whole in time: 408, and the connection closes.
  void onHeaderTimeout();
  // The server is stopping: the connection ends once the request in
  // progress, if any, is answered (with Connection: close).
  void drain();

  // ---- answers the client does not take ----

  // Whether the connection is to read more from the client: not while the
  // answers queued for it are over their bound.
  bool wantsBytes() const { return !answersPiledUp(); }
  // Goes on with requests already read, now that the client took answers;
  // true when it did anything (an answer, a refusal, bytes used, an upgrade).
  bool resume();

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // How far the request being read has come.
  enum class Read {
    Refused,   // answered with an error: nothing more is read
    NeedMore,  // every byte here is taken; the rest is still to come
    Whole,     // the head (readHead) or the whole request (readBody)
  };
  // Reads the next request as far as its bytes are here, and answers it
  // when it is whole; false when nothing more is to be read for now.
  bool readNext();
  void beginRequest();
  Read readHead();
  // Puts the header block, checked whole, through the parser.
  Read parseHead(std::size_t end);
  Read readBody();
  Read readChunks();
  void continueIfExpected();
  // Whether a request has begun: bytes of it are here or parsed.
  bool requestBegun() const;
  // Whether the answers queued for the client are over their bound.
  bool answersPiledUp() const;
  // Checks the lines of the header block that have arrived whole: the size
  // of the block (request line to blank line) once its blank line is there,
  // 0 until then, none when a line is malformed (a bare LF or CR, a control
  // character, a request line or field line of the wrong form).
  std::optional<std::size_t> scanHead();
  // Answers a request that cannot be read, then closes. A 431 or a 413 is
  // the refusal of a bound: the connection ends by that guard.
  void refuse(const http1::Refusal& refusal);
  void handle(Request& request);
  // Switches to HTTP/2 with the request as stream 1; false when the
  // request's HTTP2-Settings cannot be used.
  bool upgrade(Request& request);

  const Router& router_;
  ProtocolGuards& guards_;
  const FrontOptions& options_;
  DownstreamSession& down_;
  ConnectionControl& control_;

  std::string bytes_;  // bytes not yet parsed
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  // A chunked body is decoded here rather than by the parser, whose chunk
  // parsing holds bytes without bound and decides differently depending on
  // how they arrive.
  std::optional<http1::ChunkedBody> chunked_;
  std::size_t headScan_ = 0;   // the first byte of the header block not yet checked
  std::size_t lineStart_ = 0;  // where the line being checked begins
  bool sentContinue_ = false;
  uint64_t requests_ = 0;
  bool draining_ = false;  // the next answer is the last, and an upgrade ends at once
  bool upgraded_ = false;
};

}  // namespace corvane::http2_front::detail
