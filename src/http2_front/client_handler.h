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
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http2_front/http1.h"
#include "http2_front/protocol_guards.h"
#include "http2_front/router.h"

namespace corvane::http2_front::detail {

class ConnectionControl;
class DownstreamSession;

class ClientHandler {
 public:
  ClientHandler(const Router& router, const ProtocolGuards& guards, DownstreamSession& down, ConnectionControl& control)
      : router_(router), guards_(guards), down_(down), control_(control) {}

  ClientHandler(const ClientHandler&) = delete;
  ClientHandler& operator=(const ClientHandler&) = delete;

  // Bytes from the client.
  void onBytes(const uint8_t* data, std::size_t length);
  // Whether the connection has switched to HTTP/2 (by preface or upgrade).
  bool speaksHttp2() const { return mode_ == Mode::Http2; }

 private:
  enum class Mode { Detect, Http1, Http2 };
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  bool startHttp2();
  void feedHttp1(std::string_view bytes);
  // Answers a request that cannot be read, then closes.
  void refuseHttp1(const http1::Refusal& refusal);
  void handleHttp1(Request& request);
  // Switches to HTTP/2 with the request as stream 1; false when the
  // request's HTTP2-Settings cannot be used.
  bool upgrade(Request& request);

  const Router& router_;
  const ProtocolGuards& guards_;
  DownstreamSession& down_;
  ConnectionControl& control_;

  Mode mode_ = Mode::Detect;
  std::string detect_;  // the first bytes, while they may still be the preface

  std::string http1_;  // HTTP/1.1 bytes not yet parsed
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::size_t headerScan_ = 0;  // where the search for the end of the header block goes on
  bool sentContinue_ = false;
};

}  // namespace corvane::http2_front::detail
