#include "http2_front/client_handler.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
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

}  // namespace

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
        down_.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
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
      down_.feed(data, length);
      return;
  }
}

bool ClientHandler::startHttp2() {
  if (!down_.start()) return false;
  mode_ = Mode::Http2;
  return true;
}

// ---- HTTP/1.1 ----

void ClientHandler::feedHttp1(std::string_view bytes) {
  http1_.append(bytes);
  while (!control_.readingStopped() && mode_ == Mode::Http1) {
    if (!parser_) {
      parser_.emplace();
      // The exact bound is ours, below; the parser's is a backstop.
      parser_->header_limit(guards_.http1ParserHeaderLimit());
      parser_->body_limit(guards_.http1BodyLimit());
      parser_->eager(true);
      sentContinue_ = false;
      headerScan_ = 0;
    }
    if (!parser_->is_header_done()) {
      // The header block (request line to the blank line) is parsed only
      // once it is whole, and only if it fits the bound.
      const std::size_t end = http1_.find("\r\n\r\n", headerScan_);
      if (end == std::string::npos) {
        if (!guards_.http1PartialHeaderBlockFits(http1_.size())) refuseHttp1(http1::kHeaderTooLarge);
        headerScan_ = http1_.size() < 3 ? 0 : http1_.size() - 3;
        return;
      }
      if (!guards_.http1HeaderBlockFits(end + 4)) {
        refuseHttp1(http1::kHeaderTooLarge);
        return;
      }
    }
    boost::system::error_code ec;
    std::size_t used = 0;
    try {
      used = parser_->put(asio::buffer(http1_.data(), http1_.size()), ec);
    } catch (const std::length_error&) {
      refuseHttp1(http1::kHeaderTooLarge);  // one field beyond what the parser can hold (64 KiB)
      return;
    } catch (const std::exception&) {
      refuseHttp1(http1::kBadRequest);
      return;
    }
    http1_.erase(0, used);
    if (ec == http::error::need_more) {
      if (parser_->is_header_done() && !sentContinue_ &&
          beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
        control_.sendRaw("HTTP/1.1 100 Continue\r\n\r\n");
        sentContinue_ = true;
      }
      if (used == 0 || http1_.empty()) return;
      continue;
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        refuseHttp1(http1::kHeaderTooLarge);
      } else if (ec == http::error::body_limit) {
        refuseHttp1(http1::kBodyTooLarge);
      } else {
        refuseHttp1(http1::kBadRequest);
      }
      return;
    }
    if (!parser_->is_done()) {
      if (used == 0) return;
      continue;
    }
    Request request = parser_->release();
    parser_.reset();
    handleHttp1(request);
  }
  if (mode_ == Mode::Http2 && !http1_.empty()) {
    std::string rest = std::move(http1_);
    http1_.clear();
    down_.feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  }
}

void ClientHandler::refuseHttp1(const http1::Refusal& refusal) {
  control_.sendRaw(http1::closingResponse(refusal));
  control_.endAfterWrite();
}

void ClientHandler::handleHttp1(Request& request) {
  if (http1::isH2cUpgrade(request)) {
    if (!upgrade(request)) refuseHttp1(http1::kBadRequest);
    return;
  }
  const bool keepAlive = request.keep_alive();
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
