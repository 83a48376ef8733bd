#include "http2_front/http1_session.h"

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
#include "http2_front/downstream_session.h"
#include "http2_front/front_stats.h"

namespace corvane::http2_front::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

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

// ---- reading requests ----

void Http1Session::feed(std::string_view bytes) {
  bytes_.append(bytes);
  while (readNext()) {
  }
}

bool Http1Session::readNext() {
  if (control_.readingStopped() || upgraded_ || answersPiledUp()) return false;
  if (!parser_) beginRequest();
  if (!parser_->is_header_done() && readHead() != Read::Whole) return false;
  const Read body = readBody();
  if (body == Read::Refused) return false;
  if (body == Read::NeedMore) {
    continueIfExpected();
    return false;
  }
  Request request = parser_->release();
  parser_.reset();
  ++requests_;
  handle(request);
  return true;
}

std::string Http1Session::takeRest() {
  std::string rest = std::move(bytes_);
  bytes_.clear();
  return rest;
}

void Http1Session::beginRequest() {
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
Http1Session::Read Http1Session::readHead() {
  const std::optional<std::size_t> end = scanHead();
  if (!end) {
    // A malformed byte past the bound: the block was too large before it
    // was malformed, however its bytes arrive.
    refuse(guards_.http1PartialHeaderBlockFits(headScan_) ? http1::kBadRequest : http1::kHeaderTooLarge);
    return Read::Refused;
  }
  if (*end == 0) {
    if (!guards_.http1PartialHeaderBlockFits(bytes_.size())) {
      refuse(http1::kHeaderTooLarge);
      return Read::Refused;
    }
    return Read::NeedMore;
  }
  if (!guards_.http1HeaderBlockFits(*end)) {
    refuse(http1::kHeaderTooLarge);
    return Read::Refused;
  }
  return parseHead(*end);
}

// The head alone: what follows is the body's, decoded by readBody.
Http1Session::Read Http1Session::parseHead(std::size_t end) {
  boost::system::error_code ec;
  std::size_t used = 0;
  try {
    used = parser_->put(asio::buffer(bytes_.data(), end), ec);
  } catch (const std::length_error&) {
    refuse(http1::kHeaderTooLarge);  // one field beyond what the parser can hold (64 KiB)
    return Read::Refused;
  } catch (const std::exception&) {
    refuse(http1::kBadRequest);
    return Read::Refused;
  }
  if (ec && ec != http::error::need_more) {
    refuse(ec == http::error::body_limit ? http1::kBodyTooLarge : http1::kBadRequest);
    return Read::Refused;
  }
  if (!parser_->is_header_done() || used != end) {
    refuse(http1::kBadRequest);
    return Read::Refused;
  }
  bytes_.erase(0, used);
  if (parser_->chunked()) chunked_.emplace(guards_.http1BodyLimit(), guards_.http1ChunkLineLimit());
  return Read::Whole;
}

// The body of the request whose head is read: Content-Length bytes (within
// their bound, checked with the head) or chunks, as far as they are here.
Http1Session::Read Http1Session::readBody() {
  if (chunked_) return readChunks();
  if (!parser_->is_done() && !bytes_.empty()) {
    boost::system::error_code ec;
    std::size_t used = 0;
    try {
      used = parser_->put(asio::buffer(bytes_.data(), bytes_.size()), ec);
    } catch (const std::exception&) {
      refuse(http1::kBadRequest);
      return Read::Refused;
    }
    bytes_.erase(0, used);
    if (ec && ec != http::error::need_more) {
      refuse(ec == http::error::body_limit ? http1::kBodyTooLarge : http1::kBadRequest);
      return Read::Refused;
    }
  }
  return parser_->is_done() ? Read::Whole : Read::NeedMore;
}

Http1Session::Read Http1Session::readChunks() {
  switch (chunked_->feed(bytes_, parser_->get().body())) {
    case http1::ChunkedBody::Step::NeedMore:
      return parser_->is_done() ? Read::Whole : Read::NeedMore;
    case http1::ChunkedBody::Step::Done:
      for (const auto& [name, value] : chunked_->trailers()) parser_->get().insert(name, value);
      return Read::Whole;
    case http1::ChunkedBody::Step::BodyTooLarge:
      refuse(http1::kBodyTooLarge);
      return Read::Refused;
    case http1::ChunkedBody::Step::TrailersTooLarge:
      refuse(http1::kHeaderTooLarge);
      return Read::Refused;
    case http1::ChunkedBody::Step::Malformed:
    case http1::ChunkedBody::Step::LineTooLong:
      refuse(http1::kBadRequest);
      return Read::Refused;
  }
  return Read::NeedMore;
}

// Every byte received is taken and the rest of the body is still to come: a
// client that waits for leave to send it gets it, once.
void Http1Session::continueIfExpected() {
  if (!sentContinue_ && beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
    control_.sendRaw("HTTP/1.1 100 Continue\r\n\r\n");
    sentContinue_ = true;
  }
}

std::optional<std::size_t> Http1Session::scanHead() {
  for (; headScan_ < bytes_.size(); ++headScan_) {
    const char c = bytes_[headScan_];
    const bool afterCr = headScan_ > lineStart_ && bytes_[headScan_ - 1] == '\r';
    if (c != '\n') {
      if (afterCr) return std::nullopt;  // a CR not followed by LF
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t' && c != '\r') || u == 0x7f) return std::nullopt;
      continue;
    }
    if (!afterCr) return std::nullopt;  // a bare LF
    const std::string_view line(bytes_.data() + lineStart_, headScan_ - 1 - lineStart_);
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

// ---- answers ----

void Http1Session::refuse(const http1::Refusal& refusal) {
  if (refusal.status == http1::kHeaderTooLarge.status) {
    guards_.endingConnection(Guard::HeaderListSize);
  } else if (refusal.status == http1::kBodyTooLarge.status) {
    guards_.endingConnection(Guard::Http1BodySize);
  }
  control_.sendRaw(http1::closingResponse(refusal));
  control_.endAfterWrite();
}

void Http1Session::handle(Request& request) {
  if (http1::isH2cUpgrade(request)) {
    if (!upgrade(request)) {
      refuse(http1::kBadRequest);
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

bool Http1Session::upgrade(Request& request) {
  const std::optional<std::string> settings = http1::decodeBase64Url(http1::sv(request[http::field::http2_settings]));
  if (!settings) return false;
  if (!down_.start()) return false;
  if (!down_.upgrade(*settings, request.method() == http::verb::head)) return false;
  upgraded_ = true;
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

// ---- time-outs, the server stopping, answers piling up ----

bool Http1Session::requestBegun() const { return !bytes_.empty() || (parser_ && parser_->got_some()); }

ConnectionActivity Http1Session::activity() const {
  if (!requestBegun()) return ConnectionActivity::Idle;
  // Requests read but held back while the client takes no answers wait
  // for the client, which the write-stall time-out bounds.
  if (answersPiledUp()) return ConnectionActivity::Busy;
  return parser_ && parser_->is_header_done() ? ConnectionActivity::Busy : ConnectionActivity::ReadingHeader;
}

void Http1Session::onHeaderTimeout() { refuse(kRequestTimeout); }

void Http1Session::drain() {
  draining_ = true;
  // Between requests (answers still queued for the client are written
  // first); a request begun is answered with Connection: close.
  if (!requestBegun()) control_.endAfterWrite();
}

bool Http1Session::answersPiledUp() const {
  return control_.queuedForClient() >= options_.maxHttp1QueuedAnswerBytes;
}

bool Http1Session::resume() {
  if (upgraded_ || bytes_.empty() || control_.readingStopped() || answersPiledUp()) return false;
  const std::size_t buffered = bytes_.size();
  const std::size_t queued = control_.queuedForClient();
  feed({});
  return upgraded_ || bytes_.size() != buffered || control_.queuedForClient() != queued || control_.readingStopped();
}

}  // namespace corvane::http2_front::detail
