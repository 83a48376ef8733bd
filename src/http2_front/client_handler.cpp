#include "http2_front/client_handler.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <utility>

#include "http2_front/call.h"
#include "http2_front/connection.h"
#include "http2_front/downstream_session.h"

namespace corvane::http2_front::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A request head that did not arrive whole in time.
constexpr http1::Refusal kRequestTimeout{408, "Request Timeout", "408 Request Timeout"};

// tchar of RFC 9110: the characters of a method or a field name.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// method SP request-target SP HTTP-version
bool isRequestLine(std::string_view line) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos || !isToken(line.substr(0, first))) return false;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view target = line.substr(first + 1, second - first - 1);
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
    return false;
  }
  const std::string_view version = line.substr(second + 1);
  return version.size() == 8 && version.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(version[5])) &&
         version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7]));
}

// field-name ":" field-value; a line folded onto the one before (obs-fold)
// is refused, as RFC 9112 allows.
bool isFieldLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos && isToken(line.substr(0, colon));
}

}  // namespace

// ---- HTTP/2 header blocks ----

void HeaderBlockWatch::feed(const uint8_t* data, std::size_t length) {
  while (length > 0) {
    if (prefaceLeft_ > 0) {
      const std::size_t n = std::min(prefaceLeft_, length);
      prefaceLeft_ -= n;
      data += n;
      length -= n;
      continue;
    }
    if (payloadLeft_ > 0) {
      const std::size_t n = std::min(payloadLeft_, length);
      payloadLeft_ -= n;
      data += n;
      length -= n;
      if (payloadLeft_ == 0) frameEnded();
      continue;
    }
    head_[headHave_++] = *data++;
    --length;
    if (headHave_ < head_.size()) continue;
    headHave_ = 0;
    payloadLeft_ = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | head_[2];
    const uint8_t type = head_[3];
    inBlock_ = type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION;
    endsBlock_ = (head_[4] & NGHTTP2_FLAG_END_HEADERS) != 0;
    if (type == NGHTTP2_HEADERS) ++blocks_;
    if (payloadLeft_ == 0) frameEnded();
  }
}

void HeaderBlockWatch::frameEnded() {
  if (inBlock_) awaitingContinuation_ = !endsBlock_;
  inBlock_ = false;
}

bool HeaderBlockWatch::open() const {
  return (prefaceLeft_ > 0 && prefaceLeft_ < kPreface.size()) || inBlock_ || awaitingContinuation_;
}

void ClientHandler::onBytes(const uint8_t* data, std::size_t length) {
  switch (mode_) {
    case Mode::Detect: {
      detect_.append(reinterpret_cast<const char*>(data), length);
      if (detect_.size() < kPreface.size() && kPreface.starts_with(detect_)) return;
      const bool priorKnowledge = detect_.starts_with(kPreface);
      std::string bytes = std::move(detect_);
      detect_.clear();
      if (priorKnowledge) {
        if (!startHttp2()) return;
        feedHttp2(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      } else {
        mode_ = Mode::Http1;
        feedHttp1(bytes);
      }
      return;
    }
    case Mode::Http1:
      feedHttp1(view(data, length));
      return;
    case Mode::Http2:
      feedHttp2(data, length);
      return;
  }
}

void ClientHandler::feedHttp2(const uint8_t* data, std::size_t length) {
  watch_.feed(data, length);
  down_.feed(data, length);
}

// ---- time-outs ----

ClientHandler::Activity ClientHandler::activity() const {
  if (control_.readingStopped()) return Activity::Busy;  // the connection is ending
  switch (mode_) {
    case Mode::Detect:
      return detect_.empty() ? Activity::Idle : Activity::ReadingHeader;
    case Mode::Http1: {
      if (http1_.empty() && !(parser_ && parser_->got_some())) return Activity::Idle;
      // Requests read but held back while the client takes no answers wait
      // for the client, which the write-stall time-out bounds.
      if (answersPiledUp()) return Activity::Busy;
      return parser_ && parser_->is_header_done() ? Activity::Busy : Activity::ReadingHeader;
    }
    case Mode::Http2:
      if (watch_.open()) return Activity::ReadingHeader;
      return down_.hasCalls() ? Activity::Busy : Activity::Idle;
  }
  return Activity::Busy;
}

void ClientHandler::onIdleTimeout() {
  if (mode_ == Mode::Http2) {
    down_.goAway(NGHTTP2_NO_ERROR);
  } else {
    control_.closeNow();
  }
}

void ClientHandler::onHeaderTimeout() {
  switch (mode_) {
    case Mode::Detect:  // part of a preface, or of a request line
      control_.closeNow();
      return;
    case Mode::Http1:
      refuseHttp1(kRequestTimeout);
      return;
    case Mode::Http2:
      down_.goAway(NGHTTP2_ENHANCE_YOUR_CALM);
      return;
  }
}

// ---- the server stopping ----

void ClientHandler::drain() {
  draining_ = true;
  switch (mode_) {
    case Mode::Detect:  // nothing begun that a client could lose
      control_.closeNow();
      return;
    case Mode::Http1:
      // Between requests (answers still queued for the client are written
      // first); a request begun is answered with Connection: close.
      if (http1_.empty() && !(parser_ && parser_->got_some())) control_.endAfterWrite();
      return;
    case Mode::Http2:
      down_.drain();
      return;
  }
}

// ---- HTTP/1.1 answers the client does not take ----

bool ClientHandler::answersPiledUp() const {
  return control_.queuedForClient() >= options_.maxHttp1QueuedAnswerBytes;
}

bool ClientHandler::wantsBytes() const { return mode_ != Mode::Http1 || !answersPiledUp(); }

bool ClientHandler::resume() {
  if (mode_ != Mode::Http1 || http1_.empty() || control_.readingStopped() || answersPiledUp()) return false;
  const std::size_t buffered = http1_.size();
  const std::size_t queued = control_.queuedForClient();
  feedHttp1({});
  return mode_ != Mode::Http1 || http1_.size() != buffered || control_.queuedForClient() != queued ||
         control_.readingStopped();
}

bool ClientHandler::startHttp2() {
  if (!down_.start()) return false;
  mode_ = Mode::Http2;
  return true;
}

// ---- HTTP/1.1 ----

void ClientHandler::feedHttp1(std::string_view bytes) {
  http1_.append(bytes);
  // One request after the other, each only while the answers queued for the
  // client stay within their bound: the rest waits, read or not.
  while (!control_.readingStopped() && mode_ == Mode::Http1 && !answersPiledUp()) {
    if (!parser_) beginHttp1Request();
    if (!parser_->is_header_done() && readHttp1Head() != Http1Read::Whole) return;
    const Http1Read body = readHttp1Body();
    if (body == Http1Read::Refused) return;
    if (body == Http1Read::NeedMore) {
      continueIfExpected();
      return;
    }
    Request request = parser_->release();
    parser_.reset();
    ++http1Requests_;
    handleHttp1(request);
  }
  if (mode_ == Mode::Http2 && !http1_.empty()) {
    std::string rest = std::move(http1_);
    http1_.clear();
    feedHttp2(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  }
}

void ClientHandler::beginHttp1Request() {
  parser_.emplace();
  // The exact bound is ours, below; the parser's is a backstop.
  parser_->header_limit(guards_.http1ParserHeaderLimit());
  parser_->body_limit(guards_.http1BodyLimit());
  parser_->eager(true);
  chunked_.reset();
  sentContinue_ = false;
  headScan_ = 0;
  lineStart_ = 0;
}

// The header block (request line to the blank line) is parsed only once it
// is whole, well formed line by line, and within the bound; a malformed line
// is answered as soon as it is there.
ClientHandler::Http1Read ClientHandler::readHttp1Head() {
  const std::optional<std::size_t> end = scanHead();
  if (!end) {
    // A malformed byte past the bound: the block was too large before it
    // was malformed, however its bytes arrive.
    refuseHttp1(guards_.http1PartialHeaderBlockFits(headScan_) ? http1::kBadRequest : http1::kHeaderTooLarge);
    return Http1Read::Refused;
  }
  if (*end == 0) {
    if (!guards_.http1PartialHeaderBlockFits(http1_.size())) {
      refuseHttp1(http1::kHeaderTooLarge);
      return Http1Read::Refused;
    }
    return Http1Read::NeedMore;
  }
  if (!guards_.http1HeaderBlockFits(*end)) {
    refuseHttp1(http1::kHeaderTooLarge);
    return Http1Read::Refused;
  }
  // The head alone: what follows is the body's, decoded by readHttp1Body.
  boost::system::error_code ec;
  std::size_t used = 0;
  try {
    used = parser_->put(asio::buffer(http1_.data(), *end), ec);
  } catch (const std::length_error&) {
    refuseHttp1(http1::kHeaderTooLarge);  // one field beyond what the parser can hold (64 KiB)
    return Http1Read::Refused;
  } catch (const std::exception&) {
    refuseHttp1(http1::kBadRequest);
    return Http1Read::Refused;
  }
  if (ec && ec != http::error::need_more) {
    refuseHttp1(ec == http::error::body_limit ? http1::kBodyTooLarge : http1::kBadRequest);
    return Http1Read::Refused;
  }
  if (!parser_->is_header_done() || used != *end) {
    refuseHttp1(http1::kBadRequest);
    return Http1Read::Refused;
  }
  http1_.erase(0, used);
  if (parser_->chunked()) chunked_.emplace(guards_.http1BodyLimit(), guards_.http1ChunkLineLimit());
  return Http1Read::Whole;
}

// The body of the request whose head is read: Content-Length bytes (within
// their bound, checked with the head) or chunks, as far as they are here.
ClientHandler::Http1Read ClientHandler::readHttp1Body() {
  if (!parser_->is_done() && !chunked_ && !http1_.empty()) {
    boost::system::error_code ec;
    std::size_t used = 0;
    try {
      used = parser_->put(asio::buffer(http1_.data(), http1_.size()), ec);
    } catch (const std::exception&) {
      refuseHttp1(http1::kBadRequest);
      return Http1Read::Refused;
    }
    http1_.erase(0, used);
    if (ec && ec != http::error::need_more) {
      refuseHttp1(ec == http::error::body_limit ? http1::kBodyTooLarge : http1::kBadRequest);
      return Http1Read::Refused;
    }
  }
  if (!chunked_) return parser_->is_done() ? Http1Read::Whole : Http1Read::NeedMore;
  switch (chunked_->feed(http1_, parser_->get().body())) {
    case http1::ChunkedBody::Step::NeedMore:
      return parser_->is_done() ? Http1Read::Whole : Http1Read::NeedMore;
    case http1::ChunkedBody::Step::Done:
      for (const auto& [name, value] : chunked_->trailers()) parser_->get().insert(name, value);
      return Http1Read::Whole;
    case http1::ChunkedBody::Step::BodyTooLarge:
      refuseHttp1(http1::kBodyTooLarge);
      return Http1Read::Refused;
    case http1::ChunkedBody::Step::TrailersTooLarge:
      refuseHttp1(http1::kHeaderTooLarge);
      return Http1Read::Refused;
    case http1::ChunkedBody::Step::Malformed:
    case http1::ChunkedBody::Step::LineTooLong:
      refuseHttp1(http1::kBadRequest);
      return Http1Read::Refused;
  }
  return Http1Read::NeedMore;
}

// Every byte received is taken and the rest of the body is still to come: a
// client that waits for leave to send it gets it, once.
void ClientHandler::continueIfExpected() {
  if (!sentContinue_ && beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
    control_.sendRaw("HTTP/1.1 100 Continue\r\n\r\n");
    sentContinue_ = true;
  }
}

std::optional<std::size_t> ClientHandler::scanHead() {
  for (; headScan_ < http1_.size(); ++headScan_) {
    const char c = http1_[headScan_];
    const bool afterCr = headScan_ > lineStart_ && http1_[headScan_ - 1] == '\r';
    if (c != '\n') {
      if (afterCr) return std::nullopt;  // a CR not followed by LF
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t' && c != '\r') || u == 0x7f) return std::nullopt;
      continue;
    }
    if (!afterCr) return std::nullopt;  // a bare LF
    const std::string_view line(http1_.data() + lineStart_, headScan_ - 1 - lineStart_);
    const bool requestLine = lineStart_ == 0;
    lineStart_ = headScan_ + 1;
    if (requestLine) {
      if (!isRequestLine(line)) return std::nullopt;
    } else if (line.empty()) {
      ++headScan_;
      return lineStart_;
    } else if (!isFieldLine(line)) {
      return std::nullopt;
    }
  }
  return 0;
}

void ClientHandler::refuseHttp1(const http1::Refusal& refusal) {
  if (refusal.status == http1::kHeaderTooLarge.status) {
    guards_.endingConnection(Guard::HeaderListSize);
  } else if (refusal.status == http1::kBodyTooLarge.status) {
    guards_.endingConnection(Guard::Http1BodySize);
  }
  control_.sendRaw(http1::closingResponse(refusal));
  control_.endAfterWrite();
}

void ClientHandler::handleHttp1(Request& request) {
  if (http1::isH2cUpgrade(request)) {
    if (!upgrade(request)) {
      refuseHttp1(http1::kBadRequest);
    } else if (draining_) {
      down_.drain();  // stream 1 is served, and the connection ends with it
    }
    return;
  }
  // The answer to the request in progress when the server began to stop is the last.
  const bool keepAlive = request.keep_alive() && !draining_;
  const bool head = request.method() == http::verb::head;
  const std::string path = http1::requestPath(http1::sv(request.target()));
  if (Upstream* target = router_.match(path)) {
    control_.sendRaw(http1::response(400, "Bad Request", target->http1Refusal(), keepAlive, head));
  } else {
    control_.sendRaw(http1::response(404, "Not Found", http1::kNotFoundBody, keepAlive, head));
  }
  if (!keepAlive) control_.endAfterWrite();
}

// ---- the h2c upgrade ----

bool ClientHandler::upgrade(Request& request) {
  const std::optional<std::string> settings = http1::decodeBase64Url(http1::sv(request[http::field::http2_settings]));
  if (!settings) return false;
  if (!startHttp2()) return false;
  if (!down_.upgrade(*settings, request.method() == http::verb::head)) {
    mode_ = Mode::Http1;
    return false;
  }
  control_.sendRaw("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n");
  if (FrontStats* counted = guards_.stats()) counted->h2cUpgraded();

  auto call = std::make_unique<Call>();
  call->downId = 1;
  call->upgraded = true;
  call->method = std::string(request.method_string());
  call->path = http1::requestPath(http1::sv(request.target()));
  Fields& headers = call->request.headers;
  headers.push_back({":method", call->method});
  headers.push_back({":scheme", "http"});
  if (auto host = request.find(http::field::host); host != request.end()) {
    headers.push_back({":authority", std::string(host->value())});
  }
  headers.push_back({":path", http1::originForm(http1::sv(request.target()))});
  for (const auto& field : request) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (!http1::forwardedOnUpgrade(name, http1::sv(field.value()))) continue;
    headers.push_back({std::move(name), std::string(field.value())});
  }
  call->request.body.append(request.body());
  call->requestHeadersReceived(/*endStream=*/true);  // the request came whole
  down_.adoptUpgradedCall(std::move(call));
  return true;
}

}  // namespace corvane::http2_front::detail
