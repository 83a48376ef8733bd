/*
 * Carries one client connection's requests to upstreams over nghttp2 client sessions and hands the
 * answers to the downstream session. A request enters through linkFor and open, its body is pulled
 * by readRequest, and response bytes read from the socket reach the Call objects through the
 * nghttp2 callbacks. Submitting to a session only queues frames; pump turns them into bytes and
 * writes them. A link that fails is marked dead and ends its calls, but stays in memory until its
 * pending handlers have run and collect frees it. After a session is dropped, later calls to
 * requestMoved, consume and reset do nothing.
 */
#include "http2_front/upstream_link.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "http2_front/connection.h"
#include "http2_front/downstream_session.h"

namespace corvane::http2_front::detail {

namespace asio = boost::asio;

// ---- the links ----

UpstreamLink* UpstreamLinks::linkFor(Upstream& target) {
  // A dead or draining link does not serve, so a second link to the same target can stand beside
  // one that is finishing its old calls.
  for (auto& link : links_) {
    if (link->serves(target)) return link.get();
  }
  Result<int> fd = target.connect();
  if (!fd) return nullptr;
  UpstreamSocket socket(executor_);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), *fd, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    ::close(*fd);
    return nullptr;
  }
  auto link = std::make_unique<UpstreamLink>(*this, target, std::move(socket), guards_, down_, control_);
  if (!link->startSession()) return nullptr;
  UpstreamLink* raw = link.get();
  // The vector holds pointers, so the link's address, which the read handler captures, stays the
  // same when the vector grows.
  links_.push_back(std::move(link));
  raw->read();
  return raw;
}

bool UpstreamLinks::pump() {
  bool wrote = false;
  // The index and the size read afresh on each pass stay valid if links_ grows meanwhile, and |=
  // runs each link's pump even after an earlier one wrote.
  for (std::size_t i = 0; i < links_.size() && !control_.closed(); ++i) wrote |= links_[i]->pump();
  return wrote;
}

void UpstreamLinks::closeAll() {
  // The links stay in links_ after both passes, because handlers still in flight will decrement
  // their pendingOps_.
  for (auto& link : links_) {
    link->dropSession();
  }
  for (auto& link : links_) {
    link->abandon();
  }
}

void UpstreamLinks::collect() {
  std::erase_if(links_, [](const std::unique_ptr<UpstreamLink>& link) { return link->collectable(); });
}

// ---- one link: its session and socket ----

bool UpstreamLink::startSession() {
  const bool started = session_.start(
      SessionOwner::Role::Client, this,
      [](nghttp2_session_callbacks* callbacks) {
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &UpstreamLink::onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &UpstreamLink::onFrameRecv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &UpstreamLink::onDataChunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &UpstreamLink::onStreamClose);
      },
      [this](nghttp2_option* option) { guards_.limitUpstreamSession(option); });
  if (!started) return false;
  const nghttp2_settings_entry noPush{NGHTTP2_SETTINGS_ENABLE_PUSH, 0};
  // This only queues the SETTINGS frame; the link's first pump sends it.
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, &noPush, 1);
  return true;
}

void UpstreamLink::read() {
  // Counts the read as in flight, so that collect cannot free the link while the handler still
  // holds this.
  ++pendingOps_;
  socket_.async_read_some(asio::buffer(readBuffer_),
                          [keep = control_.keepAlive(), this](boost::system::error_code ec, std::size_t n) {
                            --pendingOps_;
                            if (control_.closed()) return;
                            if (!dead_) {
                              // A read error, end of stream included, skips the parser and fails
                              // the link; a negative result means the session itself is beyond
                              // use.
                              if (ec || nghttp2_session_mem_recv(session_.get(), readBuffer_.data(), n) < 0) fail();
                              // The callbacks have only queued frames or moved data so far, so
                              // everything is pumped before the next read. Pumping can fail this
                              // link, hence the second look at dead_.
                              control_.pumpAll();
                              if (control_.closed()) return;
                              if (!dead_) {
                                read();
                                return;
                              }
                            }
                            links_.collect();  // may free this link: nothing touches it after
                          });
}

bool UpstreamLink::pump() {
  // While a wait for writability is pending, its handler carries on the writing; a second wait
  // must not be started.
  if (dead_ || out_.waiting) return false;
  bool wrote = false;
  for (;;) {
    // New frames are taken only once the outbox is empty, so bytes left from a partial write go
    // out first and in order.
    if (!out_.pending()) {
      if (!takeFrames(session_.get(), out_.bytes)) {
        fail();
        return false;
      }
      if (!out_.pending()) break;
    }
    switch (writeNow(socket_, out_)) {
      case Write::Done:
        wrote = true;
        continue;
      case Write::Blocked:
        out_.waiting = true;
        ++pendingOps_;
        socket_.async_wait(UpstreamSocket::wait_write,
                           [keep = control_.keepAlive(), this](boost::system::error_code ec) {
                             --pendingOps_;
                             out_.waiting = false;
                             if (control_.closed()) return;
                             if (!dead_ && ec) fail();
                             control_.pumpAll();
                             links_.collect();  // may free this link: nothing touches it after
                           });
        return true;
      case Write::Failed:
        fail();
        return false;
    }
  }
  // Reached only with an empty outbox: a session that wants neither to read nor to write is
  // finished, and its connection is closed.
  if (nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0) fail();
  return wrote;
}

void UpstreamLink::fail() {
  if (dead_) return;
  dead_ = true;
  std::unordered_map<int32_t, Call*> calls;
  // The calls are moved out first, so that find knows none of them and nothing can change the map
  // being walked while the downstream session reacts.
  calls.swap(calls_);
  for (auto& [upId, call] : calls) {
    call->upstream = UpstreamStream::Closed;
    call->link = nullptr;
    down_.upstreamEnded(*call, NGHTTP2_INTERNAL_ERROR);
    // This may free the call, so it comes last.
    down_.maybeErase(*call);
  }
  dropSession();
  boost::system::error_code ignored;
  // Closing cancels pending operations; their handlers still run, bring pendingOps_ down to 0 and
  // let collect free the link.
  socket_.close(ignored);
}

// Unlike fail, this tells the downstream session nothing about the calls.
void UpstreamLink::abandon() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  calls_.clear();
  dead_ = true;
}

// ---- the downstream session's side ----

bool UpstreamLink::open(Call& call) {
  const std::vector<nghttp2_nv> nv = toNv(call.request.headers);
  nghttp2_data_provider source{};
  source.read_callback = &UpstreamLink::readRequest;
  // Without a data source nghttp2 puts END_STREAM on the request HEADERS. An ended request with an
  // empty body but with trailers still needs the source, since readRequest is what submits the
  // trailers.
  const bool body = !call.requestEnded() || call.request.body.size() > 0 || !call.request.trailers.empty();
  const int32_t upId =
      nghttp2_submit_request(session_.get(), nullptr, nv.data(), nv.size(), body ? &source : nullptr, nullptr);
  if (upId < 0) return false;
  call.link = this;
  call.upId = upId;
  call.upstream = UpstreamStream::Open;
  calls_[upId] = &call;
  return true;
}

void UpstreamLink::requestMoved(Call& call) {
  if (!session_) return;
  call.request.deferred = false;
  // nghttp2 returns an error if the stream had nothing deferred; ignoring it makes this call
  // harmless at any time.
  nghttp2_session_resume_data(session_.get(), call.upId);
}

void UpstreamLink::consume(int32_t upId, std::size_t n) {
  // Gives the bytes back to both the stream's and the connection's receive window.
  if (session_) nghttp2_session_consume(session_.get(), upId, n);
}

void UpstreamLink::consumeConnection(std::size_t n) {
  if (session_) nghttp2_session_consume_connection(session_.get(), n);
}

void UpstreamLink::reset(int32_t upId, uint32_t code) {
  if (session_) nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, upId, code);
}

// ---- nghttp2 callbacks ----

Call* UpstreamLink::find(int32_t id) {
  auto it = calls_.find(id);
  return it == calls_.end() ? nullptr : it->second;
}

int UpstreamLink::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, std::size_t nameLength,
                           const uint8_t* value, std::size_t valueLength, uint8_t flags, void* userData) {
  UpstreamLink& link = self(userData);
  Call* call = link.find(frame->hd.stream_id);
  if (!call) return 0;
  Half& response = call->response;
  const std::string_view fieldName = view(name, nameLength);
  // A new :status starts a new header block. After a 103 followed by a 200, the fields of the 103
  // are dropped and the list size is counted afresh.
  if (fieldName == ":status") {
    call->status = std::string(view(value, valueLength));
    response.headers.clear();
    response.headerList.newBlock();
    return 0;
  }
  // Returns 0 even for a field that is not kept, so the session and its other calls go on;
  // onFrameRecv resets the call once an oversized block is complete.
  if (!link.guards_.onHeaderField(response.headerList, fieldName, view(value, valueLength))) return 0;
  Field field{std::string(fieldName), std::string(view(value, valueLength)),
              static_cast<uint8_t>(flags & NGHTTP2_NV_FLAG_NO_INDEX)};
  (call->responseStarted() ? response.trailers : response.headers).push_back(std::move(field));
  return 0;
}

int UpstreamLink::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  UpstreamLink& link = self(userData);
  switch (frame->hd.type) {
    case NGHTTP2_GOAWAY:
      // Calls already on the link may still finish; only linkFor passes it over from now on.
      link.draining_ = true;
      return 0;
    case NGHTTP2_HEADERS: {
      Call* call = link.find(frame->hd.stream_id);
      if (!call) return 0;
      const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (call->response.headerList.tooLarge()) {
        link.down_.resetBoth(*call, NGHTTP2_INTERNAL_ERROR);
        return 0;
      }
      if (!call->responseStarted()) {
        if (call->status.starts_with('1')) return 0;  // informational: not passed on
        link.down_.submitResponse(*call, end);
      } else if (end) {
        call->responseEndReceived();
        link.down_.responseMoved(*call);
      }
      return 0;
    }
    case NGHTTP2_DATA:
      // The bytes of the frame already came through onDataChunk, so only the end of the stream
      // matters here.
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        if (Call* call = link.find(frame->hd.stream_id)) {
          call->responseEndReceived();
          link.down_.responseMoved(*call);
        }
      }
      return 0;
    default:
      return 0;
  }
}

int UpstreamLink::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, std::size_t length,
                              void* userData) {
  UpstreamLink& link = self(userData);
  Call* call = link.find(id);
  // Stored bytes are not reported as consumed until consume is called, so a slow client holds the
  // upstream back. Bytes nobody will take are consumed at once, or they would use up the
  // connection window that other calls share.
  if (call && !call->clientClosed) {
    call->response.body.append(data, length);
    link.down_.responseMoved(*call);
  } else {
    nghttp2_session_consume(session, id, length);
  }
  return 0;
}

int UpstreamLink::onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* userData) {
  UpstreamLink& link = self(userData);
  Call* call = link.find(id);
  if (!call) return 0;
  link.calls_.erase(id);
  call->upstream = UpstreamStream::Closed;
  // Code 0 becomes INTERNAL_ERROR, so upstreamEnded is given a non-zero code even after a clean
  // close.
  link.down_.upstreamEnded(*call, errorCode == NGHTTP2_NO_ERROR ? uint32_t{NGHTTP2_INTERNAL_ERROR} : errorCode);
  link.down_.maybeErase(*call);
  return 0;
}

ssize_t UpstreamLink::readRequest(nghttp2_session* session, int32_t id, uint8_t* buffer, std::size_t length,
                                  uint32_t* flags, nghttp2_data_source*, void* userData) {
  UpstreamLink& link = self(userData);
  Call* call = link.find(id);
  // This error makes nghttp2 reset the one stream and keep the session.
  if (!call) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Half& request = call->request;
  // With 20000 bytes stored and room for 16384, the first call gives 16384 and sets no flag; the
  // next gives 3616, with EOF if the request has ended.
  const std::size_t n = request.body.take(buffer, length);
  if (n > 0 && !call->upgraded) link.down_.consumeRequest(*call, n);
  if (request.body.size() == 0) {
    if (call->requestEnded()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // The last DATA frame must not end the stream here, because the trailers follow and carry
      // END_STREAM themselves.
      if (!request.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        const std::vector<nghttp2_nv> nv = toNv(request.trailers);
        nghttp2_submit_trailer(session, id, nv.data(), nv.size());
      }
    } else if (n == 0) {
      // Nothing to send yet, but more may come: nghttp2 leaves this stream's data alone until
      // requestMoved resumes it.
      request.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

}  // namespace corvane::http2_front::detail
