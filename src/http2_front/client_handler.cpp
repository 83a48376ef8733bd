/*
 * Sorts a client connection into HTTP/1.1 or HTTP/2 by its first bytes, then passes everything on
 * to the session of that protocol. Bytes collect in detect_ until they complete the preface or
 * differ from it; only in the second case is the HTTP/1.1 session created, and an upgrade can
 * later move the connection on to HTTP/2 with the bytes left over. HTTP/2 bytes go through the
 * frame watcher before the session, and the state of both tells the connection which time-out
 * clock applies.
 */
#include "http2_front/client_handler.h"

#include <algorithm>
#include <utility>

#include "http2_front/downstream_session.h"

namespace corvane::http2_front::detail {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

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
    // The length is 24 bits, high byte first: 00 01 02 gives 258.
    payloadLeft_ = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | head_[2];
    const uint8_t type = head_[3];
    inBlock_ = type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION;
    endsBlock_ = (head_[4] & NGHTTP2_FLAG_END_HEADERS) != 0;
    // CONTINUATION frames are not counted, so a block spread over many of them does not restart
    // the header clock.
    if (type == NGHTTP2_HEADERS) ++blocks_;
    // A frame without payload never enters the payload branch above, so it has to be ended here.
    if (payloadLeft_ == 0) frameEnded();
  }
}

void HeaderBlockWatch::frameEnded() {
  // Frames of other types leave the flag alone: HEADERS without END_HEADERS sets it, and it holds
  // between frames until a CONTINUATION with END_HEADERS clears it.
  if (inBlock_) awaitingContinuation_ = !endsBlock_;
  inBlock_ = false;
}

bool HeaderBlockWatch::open() const {
  // While all 24 preface bytes are still due nothing has begun, so a connection just upgraded does
  // not count as reading a header.
  return (prefaceLeft_ > 0 && prefaceLeft_ < kPreface.size()) || inBlock_ || awaitingContinuation_;
}

// ---- detection and hand-off ----

void ClientHandler::onBytes(const uint8_t* data, std::size_t length) {
  switch (protocol_) {
    case Protocol::Detecting:
      detect(data, length);
      return;
    case Protocol::Http1:
      feedHttp1(view(data, length));
      return;
    case Protocol::Http2:
      feedHttp2(data, length);
      return;
  }
}

void ClientHandler::detect(const uint8_t* data, std::size_t length) {
  detect_.append(reinterpret_cast<const char*>(data), length);
  // "PRI" may still become the preface and waits for more; "PUT" differs at its second byte and
  // goes to HTTP/1.1 at once.
  if (detect_.size() < kPreface.size() && kPreface.starts_with(detect_)) return;
  const bool priorKnowledge = detect_.starts_with(kPreface);
  std::string bytes = std::move(detect_);
  detect_.clear();
  if (priorKnowledge) {
    if (!down_.start()) return;
    protocol_ = Protocol::Http2;
    feedHttp2(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  } else {
    protocol_ = Protocol::Http1;
    http1_.emplace(router_, guards_, options_, down_, control_);
    feedHttp1(bytes);
  }
}

void ClientHandler::feedHttp1(std::string_view bytes) {
  http1_->feed(bytes);
  handOverIfUpgraded();
}

void ClientHandler::handOverIfUpgraded() {
  if (!http1_->upgraded()) return;
  protocol_ = Protocol::Http2;
  const std::string rest = http1_->takeRest();
  if (!rest.empty()) feedHttp2(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
}

void ClientHandler::feedHttp2(const uint8_t* data, std::size_t length) {
  watch_.feed(data, length);
  down_.feed(data, length);
}

// ---- time-outs ----

uint64_t ClientHandler::headersBegun() const {
  // The HTTP/1.1 session stays in place after an upgrade, so its count remains in the sum and the
  // total does not fall back.
  return (http1_ ? http1_->requestsBegun() : 0) + watch_.blocksBegun();
}

ClientHandler::Activity ClientHandler::activity() const {
  if (control_.readingStopped()) return Activity::Busy;  // the connection is ending
  switch (protocol_) {
    case Protocol::Detecting:
      return detect_.empty() ? Activity::Idle : Activity::ReadingHeader;
    case Protocol::Http1:
      return http1_->activity();
    case Protocol::Http2:
      // An unfinished header block comes before running calls, so the header clock runs even while
      // other streams are busy.
      if (watch_.open()) return Activity::ReadingHeader;
      return down_.hasCalls() ? Activity::Busy : Activity::Idle;
  }
  return Activity::Busy;
}

void ClientHandler::onIdleTimeout() {
  if (protocol_ == Protocol::Http2) {
    down_.goAway(NGHTTP2_NO_ERROR);
  } else {
    control_.closeNow();
  }
}

void ClientHandler::onHeaderTimeout() {
  switch (protocol_) {
    case Protocol::Detecting:  // part of a preface, or of a request line
      control_.closeNow();
      return;
    case Protocol::Http1:
      http1_->onHeaderTimeout();
      return;
    case Protocol::Http2:
      down_.goAway(NGHTTP2_ENHANCE_YOUR_CALM);
      return;
  }
}

// ---- the server stopping ----

void ClientHandler::drain() {
  switch (protocol_) {
    case Protocol::Detecting:  // nothing begun that a client could lose
      control_.closeNow();
      return;
    case Protocol::Http1:
      http1_->drain();
      return;
    case Protocol::Http2:
      down_.drain();
      return;
  }
}

// ---- HTTP/1.1 answers the client does not take ----

bool ClientHandler::wantsBytes() const { return protocol_ != Protocol::Http1 || http1_->wantsBytes(); }

bool ClientHandler::resume() {
  // False ends the connection's loop of writing and resuming.
  if (protocol_ != Protocol::Http1) return false;
  const bool moved = http1_->resume();
  handOverIfUpgraded();
  return moved;
}

}  // namespace corvane::http2_front::detail
