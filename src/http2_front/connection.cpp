#include "http2_front/connection.h"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http2_front/http1.h"

namespace corvane::http2_front::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using UnixStream = asio::local::stream_protocol;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kReadChunk = 16 * 1024;
// Bytes taken from a session before they are written; the session is asked
// for more only once they are.
constexpr std::size_t kWriteChunk = 64 * 1024;

struct Field {
  std::string name;
  std::string value;
  uint8_t flags = NGHTTP2_NV_FLAG_NONE;  // keeps "never indexed" across the hop
};
using Fields = std::vector<Field>;

std::vector<nghttp2_nv> toNv(const Fields& fields) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (const Field& f : fields) {
    nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                            reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                            f.value.size(), f.flags});
  }
  return nv;
}

std::string_view view(const uint8_t* data, std::size_t length) { return {reinterpret_cast<const char*>(data), length}; }

// Bytes received from one side and not yet taken by the other.
class Pending {
 public:
  void append(const uint8_t* data, std::size_t length) {
    if (offset_ > 0 && offset_ == data_.size()) {
      data_.clear();
      offset_ = 0;
    }
    data_.append(reinterpret_cast<const char*>(data), length);
  }
  void append(std::string_view bytes) { append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }
  std::size_t size() const { return data_.size() - offset_; }
  // Copies up to `length` bytes to `out` and drops them.
  std::size_t take(uint8_t* out, std::size_t length) {
    const std::size_t n = std::min(length, size());
    std::memcpy(out, data_.data() + offset_, n);
    offset_ += n;
    if (offset_ == data_.size() || offset_ > 64 * 1024) {
      data_.erase(0, offset_);
      offset_ = 0;
    }
    return n;
  }
  // Drops everything; gives how many bytes that was.
  std::size_t clear() {
    const std::size_t n = size();
    data_.clear();
    offset_ = 0;
    return n;
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// Bytes on their way to a socket. Sockets are written without waiting as
// long as they take the bytes; only when one is full does the writer wait
// for it to become writable.
struct Outbox {
  std::string bytes;
  std::size_t sent = 0;
  bool waiting = false;  // for the socket to become writable
  bool pending() const { return sent < bytes.size(); }
};

enum class Write { Done, Blocked, Failed };

template <typename Socket>
Write writeNow(Socket& socket, Outbox& out) {
  while (out.pending()) {
    boost::system::error_code ec;
    const std::size_t n = socket.write_some(asio::buffer(out.bytes.data() + out.sent, out.bytes.size() - out.sent), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Write::Blocked;
    if (ec == asio::error::interrupted) continue;
    if (ec) return Write::Failed;
    out.sent += n;
  }
  out.bytes.clear();
  out.sent = 0;
  return Write::Done;
}

// Appends the session's next frames to `out`, up to about kWriteChunk bytes;
// false on a fatal session error.
bool takeFrames(nghttp2_session* session, std::string& out) {
  while (out.size() < kWriteChunk) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

// One direction of a call: the sender's headers, body and trailers.
struct Half {
  Fields headers;  // request: pseudo-headers first, as received; response: without :status
  Pending body;
  Fields trailers;
  bool ended = false;          // the sender's END_STREAM was seen
  bool deferred = false;       // the taking side's data source waits for bytes
  std::size_t blockBytes = 0;  // decoded size of the header block being received
  bool tooLarge = false;
};

class Connection;
struct UpstreamLink;

// A client stream and the upstream stream it is passed to.
struct Call {
  int32_t downId = 0;
  std::string method;
  std::string path;  // :path without the query
  Half request;
  bool upgraded = false;  // stream 1 of an h2c upgrade: its body did not come under HTTP/2 flow control

  // The answer, from the upstream or made here.
  std::string status;
  Half response;
  bool responseSubmitted = false;
  bool responseDone = false;  // END_STREAM sent to the client
  bool stopRequest = false;   // the upstream takes no more of the request
  bool local = false;
  Pending localBody;

  UpstreamLink* link = nullptr;
  int32_t upId = 0;
  bool downClosed = false;
  bool upClosed = true;  // until a stream is opened upstream
};

// One connection to an upstream, made for one client connection.
struct UpstreamLink {
  UpstreamLink(Connection& c, Upstream& t, UnixStream::socket s) : conn(c), target(t), socket(std::move(s)) {}
  ~UpstreamLink() { dropSession(); }
  UpstreamLink(const UpstreamLink&) = delete;
  UpstreamLink& operator=(const UpstreamLink&) = delete;

  void dropSession() {
    if (session) nghttp2_session_del(session);
    session = nullptr;
  }

  Connection& conn;
  Upstream& target;
  UnixStream::socket socket;
  nghttp2_session* session = nullptr;
  std::array<uint8_t, kReadChunk> readBuffer{};
  Outbox out;
  int pendingOps = 0;
  bool draining = false;  // GOAWAY received: no new streams
  bool dead = false;
  std::unordered_map<int32_t, Call*> calls;  // by upstream stream id
};

// Spends one token per reset; tokens come back at a steady rate up to the burst.
class ResetBudget {
 public:
  ResetBudget(uint32_t burst, double perSecond)
      : tokens_(burst), burst_(burst), perSecond_(perSecond), last_(std::chrono::steady_clock::now()) {}

  bool spend() {
    const auto now = std::chrono::steady_clock::now();
    tokens_ = std::min<double>(burst_, tokens_ + perSecond_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double tokens_;
  double burst_;
  double perSecond_;
  std::chrono::steady_clock::time_point last_;
};

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Router& router, const FrontOptions& options)
      : socket_(std::move(socket)),
        router_(router),
        options_(options),
        resets_(options.resetBurst, options.resetsPerSecond) {}

  ~Connection() { closeAll(); }

  void start() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);  // writes never wait (see writeNow)
    if (ec) return;
    readDown();
  }

 private:
  enum class Mode { Detect, Http1, Http2 };

  // ---- client side I/O ----

  void readDown() {
    socket_.async_read_some(asio::buffer(readBuffer_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) {
                                self->onDownEnd();
                                return;
                              }
                              self->onDownBytes(self->readBuffer_.data(), n);
                              self->pumpAll();
                              if (!self->closed_ && !self->stopReading_) self->readDown();
                            });
  }

  // The client closed its side or the read failed.
  void onDownEnd() {
    stopReading_ = true;
    if (mode_ == Mode::Http2 || (!downOut_.pending() && downQueued_.empty())) {
      closeAll();
      return;
    }
    closeAfterWrite_ = true;  // an HTTP/1.1 answer is still on its way
    pumpAll();
  }

  void onDownBytes(const uint8_t* data, std::size_t length) {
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

  // Writes what the client side has to say, as far as the socket takes it
  // now; true when anything was written.
  bool pumpDown() {
    if (downOut_.waiting || closed_) return false;
    bool wrote = false;
    for (;;) {
      if (!downOut_.pending()) {
        downOut_.bytes.swap(downQueued_);
        downQueued_.clear();
        if (down_ && !takeFrames(down_.get(), downOut_.bytes)) {
          closeAll();
          return false;
        }
        if (!downOut_.pending()) break;
      }
      switch (writeNow(socket_, downOut_)) {
        case Write::Done:
          wrote = true;
          continue;
        case Write::Blocked:
          downOut_.waiting = true;
          socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
            self->downOut_.waiting = false;
            if (self->closed_) return;
            if (ec) {
              self->closeAll();
              return;
            }
            self->pumpAll();
          });
          return true;
        case Write::Failed:
          closeAll();
          return false;
      }
    }
    const bool sessionDone =
        down_ && nghttp2_session_want_read(down_.get()) == 0 && nghttp2_session_want_write(down_.get()) == 0;
    if (closeAfterWrite_ || sessionDone) closeAll();
    return wrote;
  }

  // Lets every session write until none has anything more to say (writing
  // on one side may let the other send, window updates for instance).
  void pumpAll() {
    for (int round = 0; round < 16 && !closed_; ++round) {
      bool wrote = pumpDown();
      for (std::size_t i = 0; i < links_.size() && !closed_; ++i) wrote |= pumpLink(*links_[i]);
      if (!wrote) break;
    }
  }

  void closeAll() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    for (auto& link : links_) {
      link->dropSession();
    }
    for (auto& link : links_) {
      link->socket.close(ignored);
      link->calls.clear();
      link->dead = true;
    }
    down_.reset();
    calls_.clear();
    socket_.close(ignored);
  }

  // ---- HTTP/1.1 ----

  void feedHttp1(std::string_view bytes) {
    http1_.append(bytes);
    while (!stopReading_ && mode_ == Mode::Http1) {
      if (!parser_) {
        parser_.emplace();
        // The exact bound is ours, below; the parser's is a backstop.
        parser_->header_limit(2 * options_.maxHeaderListBytes);
        parser_->body_limit(options_.maxHttp1BodyBytes);
        parser_->eager(true);
        sentContinue_ = false;
        headerScan_ = 0;
      }
      if (!parser_->is_header_done()) {
        // The header block (request line to the blank line) is parsed only
        // once it is whole, and only if it fits the bound.
        const std::size_t end = http1_.find("\r\n\r\n", headerScan_);
        if (end == std::string::npos) {
          if (http1_.size() >= options_.maxHeaderListBytes) refuseHttp1(http1::kHeaderTooLarge);
          headerScan_ = http1_.size() < 3 ? 0 : http1_.size() - 3;
          return;
        }
        if (end + 4 > options_.maxHeaderListBytes) {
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
          downQueued_ += "HTTP/1.1 100 Continue\r\n\r\n";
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
      http::request<http::string_body> request = parser_->release();
      parser_.reset();
      handleHttp1(request);
    }
    if (mode_ == Mode::Http2 && !http1_.empty()) {
      std::string rest = std::move(http1_);
      http1_.clear();
      feedHttp2(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    }
  }

  // Answers a request that cannot be read, then closes.
  void refuseHttp1(const http1::Refusal& refusal) {
    downQueued_ += http1::closingResponse(refusal);
    stopReading_ = true;
    closeAfterWrite_ = true;
  }

  void handleHttp1(http::request<http::string_body>& request) {
    if (http1::isH2cUpgrade(request)) {
      if (!upgrade(request)) refuseHttp1(http1::kBadRequest);
      return;
    }
    const bool keepAlive = request.keep_alive();
    const bool head = request.method() == http::verb::head;
    const std::string path = http1::requestPath(http1::sv(request.target()));
    if (Upstream* target = router_.match(path)) {
      downQueued_ += http1::response(400, "Bad Request", target->http1Refusal(), keepAlive, head);
    } else {
      downQueued_ += http1::response(404, "Not Found", http1::kNotFoundBody, keepAlive, head);
    }
    if (!keepAlive) {
      stopReading_ = true;
      closeAfterWrite_ = true;
    }
  }

  // Switches to HTTP/2 with the request as stream 1; false when the request's
  // HTTP2-Settings cannot be used.
  bool upgrade(http::request<http::string_body>& request) {
    const std::optional<std::string> settings = http1::decodeBase64Url(http1::sv(request[http::field::http2_settings]));
    if (!settings) return false;
    if (!startHttp2()) return false;
    const int rv = nghttp2_session_upgrade2(down_.get(), reinterpret_cast<const uint8_t*>(settings->data()),
                                            settings->size(), request.method() == http::verb::head ? 1 : 0, nullptr);
    if (rv != 0) {
      down_.reset();
      mode_ = Mode::Http1;
      return false;
    }
    downQueued_ += "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";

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
    call->request.ended = true;
    Call& ref = *call;
    nghttp2_session_set_stream_user_data(down_.get(), 1, call.get());
    calls_.emplace(1, std::move(call));
    dispatch(ref);
    return true;
  }

  // ---- HTTP/2, client side ----

  bool startHttp2() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::downBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::downHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::downFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::downDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::downStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::downFrameSend);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, 1);
    // nghttp2's own reset limit stays as a backstop, looser than ours.
    nghttp2_option_set_stream_reset_rate_limit(
        option, 2 * static_cast<uint64_t>(options_.resetBurst),
        2 * static_cast<uint64_t>(std::ceil(std::max(0.0, options_.resetsPerSecond))));
    nghttp2_session* session = nullptr;
    const int rv = nghttp2_session_server_new2(&session, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
      closeAll();
      return false;
    }
    down_.reset(session);
    const std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.maxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.maxHeaderListBytes},
    }};
    nghttp2_submit_settings(down_.get(), NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    mode_ = Mode::Http2;
    return true;
  }

  void feedHttp2(const uint8_t* data, std::size_t length) {
    if (!down_) return;
    const ssize_t rv = nghttp2_session_mem_recv(down_.get(), data, length);
    if (rv < 0 || nghttp2_session_want_read(down_.get()) == 0) {
      // A broken preface or a fatal error; or the session is ending (GOAWAY):
      // say what is left to say, then close.
      stopReading_ = true;
      closeAfterWrite_ = true;
    }
  }

  Call* downCall(int32_t id) {
    auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : it->second.get();
  }

  static Connection& self(void* userData) { return *static_cast<Connection*>(userData); }

  static int downBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Connection& c = self(userData);
    const int32_t id = frame->hd.stream_id;
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto call = std::make_unique<Call>();
      call->downId = id;
      nghttp2_session_set_stream_user_data(session, id, call.get());
      c.calls_[id] = std::move(call);
    } else if (Call* call = c.downCall(id)) {
      call->request.blockBytes = 0;  // request trailers
    }
    return 0;
  }

  static int downHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, std::size_t nameLength,
                        const uint8_t* value, std::size_t valueLength, uint8_t flags, void* userData) {
    Connection& c = self(userData);
    Call* call = c.downCall(frame->hd.stream_id);
    if (!call) return 0;
    Half& request = call->request;
    request.blockBytes += nameLength + valueLength + 32;
    if (request.blockBytes > c.options_.maxHeaderListBytes) request.tooLarge = true;
    if (request.tooLarge) return 0;
    Field field{std::string(view(name, nameLength)), std::string(view(value, valueLength)),
                static_cast<uint8_t>(flags & NGHTTP2_NV_FLAG_NO_INDEX)};
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      request.trailers.push_back(std::move(field));
      return 0;
    }
    if (field.name == ":path") {
      call->path = field.value.substr(0, field.value.find('?'));
    } else if (field.name == ":method") {
      call->method = field.value;
    }
    request.headers.push_back(std::move(field));
    return 0;
  }

  static int downFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
    Connection& c = self(userData);
    const int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        Call* call = c.downCall(id);
        if (!call) return 0;
        const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          call->request.ended = end;
          c.dispatch(*call);
        } else if (call->request.tooLarge) {
          call->request.trailers.clear();
          c.resetBoth(*call, NGHTTP2_INTERNAL_ERROR);
        } else if (end) {
          call->request.ended = true;
          c.requestMoved(*call);
        }
        return 0;
      }
      case NGHTTP2_DATA:
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          if (Call* call = c.downCall(id)) {
            call->request.ended = true;
            c.requestMoved(*call);
          }
        }
        return 0;
      case NGHTTP2_RST_STREAM: {
        Call* call = c.downCall(id);
        if (call && !call->responseDone && !c.resets_.spend()) {
          nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
        }
        return 0;
      }
      default:
        return 0;
    }
  }

  static int downDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, std::size_t length,
                           void* userData) {
    Connection& c = self(userData);
    Call* call = c.downCall(id);
    if (call && call->link && !call->upClosed) {
      call->request.body.append(data, length);
      c.requestMoved(*call);
    } else {
      nghttp2_session_consume(session, id, length);  // answered here, or the upstream is gone
    }
    return 0;
  }

  static int downFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    Connection& c = self(userData);
    Call* call = c.downCall(frame->hd.stream_id);
    if (!call) return 0;
    call->responseDone = true;
    // The upstream wants no more of the request: now that its answer is
    // complete, the client is told to stop sending (RFC 9113 section 8.1).
    // A request answered here is left to end by itself, its data dropped:
    // some clients take even RST_STREAM(NO_ERROR) for a failure.
    if (!call->request.ended && call->stopRequest) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, call->downId, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int downStreamClose(nghttp2_session* session, int32_t id, uint32_t errorCode, void* userData) {
    Connection& c = self(userData);
    Call* call = c.downCall(id);
    if (!call) return 0;
    call->downClosed = true;
    const std::size_t unread = call->request.body.clear();
    if (unread > 0 && !call->upgraded) nghttp2_session_consume_connection(session, unread);
    const std::size_t unsent = call->response.body.clear();
    if (UpstreamLink* link = call->link) {
      if (unsent > 0 && link->session) nghttp2_session_consume_connection(link->session, unsent);
      if (!call->upClosed && link->session) {
        uint32_t code = errorCode;
        if (code == NGHTTP2_NO_ERROR && !call->response.ended) code = NGHTTP2_CANCEL;
        nghttp2_submit_rst_stream(link->session, NGHTTP2_FLAG_NONE, call->upId, code);
      }
    }
    c.maybeErase(*call);
    return 0;
  }

  // Routes a request whose headers are complete.
  void dispatch(Call& call) {
    if (call.request.tooLarge) {
      answerLocally(call, 431, http1::kHeaderTooLarge.body, false);
      return;
    }
    Upstream* target = router_.match(call.path);
    if (!target) {
      answerLocally(call, 404, http1::kNotFoundBody, true);
      return;
    }
    UpstreamLink* link = linkFor(*target);
    if (!link) {
      nghttp2_submit_rst_stream(down_.get(), NGHTTP2_FLAG_NONE, call.downId, NGHTTP2_REFUSED_STREAM);
      return;
    }
    const std::vector<nghttp2_nv> nv = toNv(call.request.headers);
    nghttp2_data_provider source{};
    source.read_callback = &Connection::readRequest;
    const bool body = !call.request.ended || call.request.body.size() > 0 || !call.request.trailers.empty();
    const int32_t upId =
        nghttp2_submit_request(link->session, nullptr, nv.data(), nv.size(), body ? &source : nullptr, nullptr);
    if (upId < 0) {
      nghttp2_submit_rst_stream(down_.get(), NGHTTP2_FLAG_NONE, call.downId, NGHTTP2_REFUSED_STREAM);
      return;
    }
    call.link = link;
    call.upId = upId;
    call.upClosed = false;
    link->calls[upId] = &call;
  }

  void answerLocally(Call& call, int status, std::string_view body, bool nosniff) {
    call.local = true;
    call.request.body.clear();
    const bool head = call.method == "HEAD";
    if (!head) call.localBody.append(body);
    Fields fields{{":status", std::to_string(status)}, {"content-type", std::string(http1::kTextPlain)}};
    if (nosniff) fields.push_back({"x-content-type-options", "nosniff"});
    fields.push_back({"content-length", std::to_string(body.size())});
    fields.push_back({"date", http1::httpDate(std::time(nullptr))});
    const std::vector<nghttp2_nv> nv = toNv(fields);
    nghttp2_data_provider source{};
    source.read_callback = &Connection::readResponse;
    nghttp2_submit_response(down_.get(), call.downId, nv.data(), nv.size(), head ? nullptr : &source);
    call.responseSubmitted = true;
  }

  // Resets the client's stream and the upstream one.
  void resetBoth(Call& call, uint32_t code) {
    if (!call.downClosed && down_) nghttp2_submit_rst_stream(down_.get(), NGHTTP2_FLAG_NONE, call.downId, code);
    if (!call.upClosed && call.link && call.link->session) {
      nghttp2_submit_rst_stream(call.link->session, NGHTTP2_FLAG_NONE, call.upId, code);
    }
  }

  // More of the request can go upstream.
  void requestMoved(Call& call) {
    if (call.request.deferred && call.link && call.link->session && !call.upClosed) {
      call.request.deferred = false;
      nghttp2_session_resume_data(call.link->session, call.upId);
    }
  }

  // More of the response can go to the client.
  void responseMoved(Call& call) {
    if (call.response.deferred && !call.downClosed && down_) {
      call.response.deferred = false;
      nghttp2_session_resume_data(down_.get(), call.downId);
    }
  }

  void maybeErase(Call& call) {
    if (call.downClosed && call.upClosed) calls_.erase(call.downId);
  }

  // The client's answer body: the upstream's, or one made here.
  static ssize_t readResponse(nghttp2_session* session, int32_t id, uint8_t* buffer, std::size_t length,
                              uint32_t* flags, nghttp2_data_source*, void* userData) {
    Connection& c = self(userData);
    Call* call = c.downCall(id);
    if (!call) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (call->local) {
      const std::size_t n = call->localBody.take(buffer, length);
      if (call->localBody.size() == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    Half& response = call->response;
    const std::size_t n = response.body.take(buffer, length);
    if (n > 0 && call->link && call->link->session) nghttp2_session_consume(call->link->session, call->upId, n);
    if (response.body.size() == 0) {
      if (response.ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!response.trailers.empty()) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          const std::vector<nghttp2_nv> nv = toNv(response.trailers);
          nghttp2_submit_trailer(session, id, nv.data(), nv.size());
        }
      } else if (n == 0) {
        response.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  // ---- HTTP/2, upstream side ----

  UpstreamLink* linkFor(Upstream& target) {
    for (auto& link : links_) {
      if (&link->target == &target && !link->dead && !link->draining) return link.get();
    }
    Result<int> fd = target.connect();
    if (!fd) return nullptr;
    UnixStream::socket socket(socket_.get_executor());
    boost::system::error_code ec;
    socket.assign(UnixStream(), *fd, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      ::close(*fd);
      return nullptr;
    }
    auto link = std::make_unique<UpstreamLink>(*this, target, std::move(socket));
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::upHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::upFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::upDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::upStreamClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, 1);
    // Requests pass with the header lists the client side accepts; the upstream judges them.
    nghttp2_option_set_max_send_header_block_length(option, options_.maxHeaderListBytes + 64 * 1024);
    nghttp2_session* session = nullptr;
    const int rv = nghttp2_session_client_new2(&session, callbacks, link.get(), option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return nullptr;
    link->session = session;
    const nghttp2_settings_entry noPush{NGHTTP2_SETTINGS_ENABLE_PUSH, 0};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &noPush, 1);
    UpstreamLink* raw = link.get();
    links_.push_back(std::move(link));
    readLink(*raw);
    return raw;
  }

  void readLink(UpstreamLink& link) {
    ++link.pendingOps;
    link.socket.async_read_some(asio::buffer(link.readBuffer),
                                [self = shared_from_this(), &link](boost::system::error_code ec, std::size_t n) {
                                  --link.pendingOps;
                                  if (self->closed_) return;
                                  if (!link.dead) {
                                    if (ec || nghttp2_session_mem_recv(link.session, link.readBuffer.data(), n) < 0) {
                                      self->linkFailed(link);
                                    }
                                    self->pumpAll();
                                    if (self->closed_) return;
                                    if (!link.dead) {
                                      self->readLink(link);
                                      return;
                                    }
                                  }
                                  self->collectLinks();  // may free `link`: nothing touches it after
                                });
  }

  // Writes what the link has to say, as far as its socket takes it now; true
  // when anything was written.
  bool pumpLink(UpstreamLink& link) {
    if (link.dead || link.out.waiting) return false;
    bool wrote = false;
    for (;;) {
      if (!link.out.pending()) {
        if (!takeFrames(link.session, link.out.bytes)) {
          linkFailed(link);
          return false;
        }
        if (!link.out.pending()) break;
      }
      switch (writeNow(link.socket, link.out)) {
        case Write::Done:
          wrote = true;
          continue;
        case Write::Blocked:
          link.out.waiting = true;
          ++link.pendingOps;
          link.socket.async_wait(UnixStream::socket::wait_write,
                                 [self = shared_from_this(), &link](boost::system::error_code ec) {
                                   --link.pendingOps;
                                   link.out.waiting = false;
                                   if (self->closed_) return;
                                   if (!link.dead && ec) self->linkFailed(link);
                                   self->pumpAll();
                                   self->collectLinks();  // may free `link`: nothing touches it after
                                 });
          return true;
        case Write::Failed:
          linkFailed(link);
          return false;
      }
    }
    if (nghttp2_session_want_read(link.session) == 0 && nghttp2_session_want_write(link.session) == 0) {
      linkFailed(link);
    }
    return wrote;
  }

  // The upstream stream of `call` is closed. The request data it did not take
  // is dropped. An answer cut short resets the client's stream with `code`; a
  // complete one ends it once sent, the rest of the request unwanted.
  void upstreamEnded(Call& call, uint32_t code) {
    const std::size_t unread = call.request.body.clear();
    if (unread > 0 && !call.upgraded && down_) nghttp2_session_consume_connection(down_.get(), unread);
    if (call.downClosed || !down_) return;
    if (!call.response.ended) {
      nghttp2_submit_rst_stream(down_.get(), NGHTTP2_FLAG_NONE, call.downId, code);
    } else if (!call.request.ended) {
      call.stopRequest = true;
      if (call.responseDone) nghttp2_submit_rst_stream(down_.get(), NGHTTP2_FLAG_NONE, call.downId, NGHTTP2_NO_ERROR);
    }
  }

  // The upstream connection is gone: every call still on it ends.
  void linkFailed(UpstreamLink& link) {
    if (link.dead) return;
    link.dead = true;
    std::unordered_map<int32_t, Call*> calls;
    calls.swap(link.calls);
    for (auto& [upId, call] : calls) {
      call->upClosed = true;
      call->link = nullptr;
      upstreamEnded(*call, NGHTTP2_INTERNAL_ERROR);
      maybeErase(*call);
    }
    link.dropSession();
    boost::system::error_code ignored;
    link.socket.close(ignored);
  }

  // Frees the links that are dead and have no operation in flight. Called
  // only from a link's own completion handlers, after their last use of it.
  void collectLinks() {
    std::erase_if(links_,
                  [](const std::unique_ptr<UpstreamLink>& link) { return link->dead && link->pendingOps == 0; });
  }

  static UpstreamLink& linkOf(void* userData) { return *static_cast<UpstreamLink*>(userData); }

  static Call* upCall(UpstreamLink& link, int32_t id) {
    auto it = link.calls.find(id);
    return it == link.calls.end() ? nullptr : it->second;
  }

  static int upHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, std::size_t nameLength,
                      const uint8_t* value, std::size_t valueLength, uint8_t flags, void* userData) {
    UpstreamLink& link = linkOf(userData);
    Call* call = upCall(link, frame->hd.stream_id);
    if (!call) return 0;
    Half& response = call->response;
    const std::string_view fieldName = view(name, nameLength);
    if (fieldName == ":status") {
      call->status = std::string(view(value, valueLength));
      response.headers.clear();
      response.blockBytes = 0;
      return 0;
    }
    response.blockBytes += nameLength + valueLength + 32;
    if (response.blockBytes > link.conn.options_.maxHeaderListBytes) response.tooLarge = true;
    if (response.tooLarge) return 0;
    Field field{std::string(fieldName), std::string(view(value, valueLength)),
                static_cast<uint8_t>(flags & NGHTTP2_NV_FLAG_NO_INDEX)};
    (call->responseSubmitted ? response.trailers : response.headers).push_back(std::move(field));
    return 0;
  }

  static int upFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    UpstreamLink& link = linkOf(userData);
    Connection& c = link.conn;
    switch (frame->hd.type) {
      case NGHTTP2_GOAWAY:
        link.draining = true;
        return 0;
      case NGHTTP2_HEADERS: {
        Call* call = upCall(link, frame->hd.stream_id);
        if (!call) return 0;
        const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (call->response.tooLarge) {
          c.resetBoth(*call, NGHTTP2_INTERNAL_ERROR);
          return 0;
        }
        if (!call->responseSubmitted) {
          if (call->status.starts_with('1')) return 0;  // informational: not passed on
          c.submitResponse(*call, end);
        } else if (end) {
          call->response.ended = true;
          c.responseMoved(*call);
        }
        return 0;
      }
      case NGHTTP2_DATA:
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          if (Call* call = upCall(link, frame->hd.stream_id)) {
            call->response.ended = true;
            c.responseMoved(*call);
          }
        }
        return 0;
      default:
        return 0;
    }
  }

  void submitResponse(Call& call, bool end) {
    call.responseSubmitted = true;
    if (end) call.response.ended = true;
    if (call.downClosed || !down_) return;
    Fields fields;
    fields.reserve(call.response.headers.size() + 1);
    fields.push_back({":status", call.status});
    for (const Field& f : call.response.headers) fields.push_back(f);
    const std::vector<nghttp2_nv> nv = toNv(fields);
    nghttp2_data_provider source{};
    source.read_callback = &Connection::readResponse;
    nghttp2_submit_response(down_.get(), call.downId, nv.data(), nv.size(), end ? nullptr : &source);
  }

  static int upDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, std::size_t length,
                         void* userData) {
    UpstreamLink& link = linkOf(userData);
    Call* call = upCall(link, id);
    if (call && !call->downClosed) {
      call->response.body.append(data, length);
      link.conn.responseMoved(*call);
    } else {
      nghttp2_session_consume(session, id, length);
    }
    return 0;
  }

  static int upStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* userData) {
    UpstreamLink& link = linkOf(userData);
    Connection& c = link.conn;
    Call* call = upCall(link, id);
    if (!call) return 0;
    link.calls.erase(id);
    call->upClosed = true;
    c.upstreamEnded(*call, errorCode == NGHTTP2_NO_ERROR ? uint32_t{NGHTTP2_INTERNAL_ERROR} : errorCode);
    c.maybeErase(*call);
    return 0;
  }

  // The upstream request body: what the client has sent so far.
  static ssize_t readRequest(nghttp2_session* session, int32_t id, uint8_t* buffer, std::size_t length, uint32_t* flags,
                             nghttp2_data_source*, void* userData) {
    UpstreamLink& link = linkOf(userData);
    Connection& c = link.conn;
    Call* call = upCall(link, id);
    if (!call) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Half& request = call->request;
    const std::size_t n = request.body.take(buffer, length);
    if (n > 0 && !call->upgraded && c.down_) nghttp2_session_consume(c.down_.get(), call->downId, n);
    if (request.body.size() == 0) {
      if (request.ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!request.trailers.empty()) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          const std::vector<nghttp2_nv> nv = toNv(request.trailers);
          nghttp2_submit_trailer(session, id, nv.data(), nv.size());
        }
      } else if (n == 0) {
        request.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  tcp::socket socket_;
  const Router& router_;
  const FrontOptions& options_;
  Mode mode_ = Mode::Detect;
  std::array<uint8_t, kReadChunk> readBuffer_{};
  std::string detect_;

  std::string http1_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::size_t headerScan_ = 0;  // where the search for the end of the header block goes on
  bool sentContinue_ = false;

  std::string downQueued_;  // HTTP/1.1 bytes that go before anything of the session
  Outbox downOut_;
  bool stopReading_ = false;
  bool closeAfterWrite_ = false;
  bool closed_ = false;

  std::unique_ptr<nghttp2_session, SessionDeleter> down_;
  std::unordered_map<int32_t, std::unique_ptr<Call>> calls_;
  std::vector<std::unique_ptr<UpstreamLink>> links_;
  ResetBudget resets_;
};

}  // namespace

void serveConnection(tcp::socket socket, const Router& router, const FrontOptions& options) {
  std::make_shared<Connection>(std::move(socket), router, options)->start();
}

}  // namespace corvane::http2_front::detail
