#include "http2_front/downstream_session.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "http2_front/connection.h"
#include "http2_front/http1.h"
#include "http2_front/upstream_link.h"

namespace corvane::http2_front::detail {

// ---- the connection's side ----

bool DownstreamSession::start() {
  const bool started = session_.start(
      SessionOwner::Role::Server, this,
      [](nghttp2_session_callbacks* callbacks) {
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &DownstreamSession::onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &DownstreamSession::onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &DownstreamSession::onFrameRecv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &DownstreamSession::onDataChunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &DownstreamSession::onStreamClose);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &DownstreamSession::onFrameSend);
        nghttp2_session_callbacks_set_before_frame_send_callback(callbacks, &DownstreamSession::beforeFrameSend);
        nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks,
                                                                     &DownstreamSession::onInvalidFrameRecv);
      },
      [this](nghttp2_option* option) { guards_.limitClientSession(option); });
  if (!started) {
    control_.closeNow();
    return false;
  }
  const auto settings = guards_.settings();
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  return true;
}

bool DownstreamSession::upgrade(std::string_view settings, bool head) {
  const int rv = nghttp2_session_upgrade2(session_.get(), reinterpret_cast<const uint8_t*>(settings.data()),
                                          settings.size(), head ? 1 : 0, nullptr);
  if (rv != 0) {
    session_.reset();
    return false;
  }
  return true;
}

void DownstreamSession::adoptUpgradedCall(std::unique_ptr<Call> call) {
  if (FrontStats* counted = guards_.stats()) counted->streamOpened();
  Call& ref = *call;
  nghttp2_session_set_stream_user_data(session_.get(), 1, call.get());
  calls_.emplace(1, std::move(call));
  dispatch(ref);
}

void DownstreamSession::feed(const uint8_t* data, std::size_t length) {
  if (!session_) return;
  const ssize_t rv = nghttp2_session_mem_recv(session_.get(), data, length);
  if (rv < 0 || nghttp2_session_want_read(session_.get()) == 0) {
    // A broken preface or a fatal error; or the session is ending (GOAWAY):
    // say what is left to say, then close.
    control_.endAfterWrite();
  }
}

bool DownstreamSession::takeFrames(std::string& out) { return !session_ || detail::takeFrames(session_.get(), out); }

bool DownstreamSession::finished() const {
  return session_ && nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0;
}

void DownstreamSession::close() {
  session_.reset();
  progress_ = RequestProgress();
  calls_.clear();
}

void DownstreamSession::goAway(uint32_t code) {
  if (!session_) return;
  nghttp2_session_terminate_session(session_.get(), code);
  control_.endAfterWrite();
}

void DownstreamSession::drain() {
  if (!session_) return;
  // Not nghttp2_session_terminate_session, which would end the streams in
  // flight. Streams the client opens after this are ignored by nghttp2; the
  // client retries them elsewhere, as the GOAWAY tells it it may.
  const int rv = nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                                       nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                                       nullptr, 0);
  if (rv != 0) control_.endAfterWrite();
}

// ---- dispatch and local answers ----

Call* DownstreamSession::find(int32_t id) {
  auto it = calls_.find(id);
  return it == calls_.end() ? nullptr : it->second.get();
}

void DownstreamSession::dispatch(Call& call) {
  if (call.request.headerList.tooLarge()) {
    guards_.refusedStream(Guard::HeaderListSize);
    answerLocally(call, 431, http1::kHeaderTooLarge.body, false);
    return;
  }
  if (!call.routed) route(call);
  if (!call.target) {
    answerLocally(call, 404, http1::kNotFoundBody, true);
    return;
  }
  if (guards_.connectionEnding()) {
    // A guard is ending the connection: a stream read after it goes
    // nowhere (nghttp2 ignores it once the GOAWAY is out).
    call.releaseRequestFields();
    return;
  }
  if (Guard overBound = Guard::UnfinishedRequests;
      !call.requestEnded() && !guards_.onUnfinishedRequest(call.requestBytes, &overBound)) {
    guards_.refusedStream(overBound);
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, call.downId, NGHTTP2_REFUSED_STREAM);
    call.releaseRequestFields();
    return;
  }
  UpstreamLink* link = links_.linkFor(*call.target);
  if (!link || !link->open(call)) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, call.downId, NGHTTP2_REFUSED_STREAM);
  } else if (!call.requestEnded()) {
    progressed(call);  // its request is watched until it ends
  }
  Fields().swap(call.request.headers);  // submitted upstream: nghttp2 keeps its own copy
}

void DownstreamSession::route(Call& call) {
  call.routed = true;
  call.target = router_.match(call.path);
}

void DownstreamSession::answerLocally(Call& call, int status, std::string_view body, bool nosniff) {
  call.answerHere();
  call.request.body.clear();
  const bool head = call.method == "HEAD";
  if (!head) call.localBody.append(body);
  Fields fields{{":status", std::to_string(status)}, {"content-type", std::string(http1::kTextPlain)}};
  if (nosniff) fields.push_back({"x-content-type-options", "nosniff"});
  fields.push_back({"content-length", std::to_string(body.size())});
  fields.push_back({"date", http1::httpDate(std::time(nullptr))});
  const std::vector<nghttp2_nv> nv = toNv(fields);
  nghttp2_data_provider source{};
  source.read_callback = &DownstreamSession::readResponse;
  nghttp2_submit_response(session_.get(), call.downId, nv.data(), nv.size(), head ? nullptr : &source);
}

// ---- on behalf of the upstream ----

void DownstreamSession::submitResponse(Call& call, bool end) {
  call.responseHeadersPassed(end);
  if (call.clientClosed || !session_) return;
  Fields fields;
  fields.reserve(call.response.headers.size() + 1);
  fields.push_back({":status", call.status});
  for (const Field& f : call.response.headers) fields.push_back(f);
  const std::vector<nghttp2_nv> nv = toNv(fields);
  nghttp2_data_provider source{};
  source.read_callback = &DownstreamSession::readResponse;
  nghttp2_submit_response(session_.get(), call.downId, nv.data(), nv.size(), end ? nullptr : &source);
}

void DownstreamSession::responseMoved(Call& call) {
  if (call.response.deferred && !call.clientClosed && session_) {
    call.response.deferred = false;
    nghttp2_session_resume_data(session_.get(), call.downId);
  }
}

void DownstreamSession::progressed(Call& call) {
  if (call.requestEnded() || call.requestDropped() || call.clientClosed || !call.upstreamOpen()) {
    requestSettled(call);
    return;
  }
  progress_.moved(call, RequestProgress::Clock::now());
}

void DownstreamSession::resetStalledRequests(RequestProgress::Clock::time_point before) {
  for (Call* call : progress_.stalledSince(before)) {
    requestSettled(*call);
    guards_.refusedStream(Guard::RequestStalled);
    resetBoth(*call, NGHTTP2_CANCEL);
  }
}

void DownstreamSession::requestMoved(Call& call) {
  if (call.request.deferred && call.link && call.upstreamOpen()) call.link->requestMoved(call);
}

// The request data the upstream did not take is dropped. An answer cut short
// resets the client's stream with `code`; a complete one ends it once sent,
// the rest of the request unwanted.
void DownstreamSession::upstreamEnded(Call& call, uint32_t code) {
  requestSettled(call);
  const std::size_t unread = call.request.body.clear();
  if (unread > 0 && !call.upgraded && session_) nghttp2_session_consume_connection(session_.get(), unread);
  if (call.clientClosed || !session_) return;
  if (!call.responseEnded()) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, call.downId, code);
  } else if (!call.requestEnded()) {
    call.dropRestOfRequest();
    if (call.responseDone()) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, call.downId, NGHTTP2_NO_ERROR);
    }
  }
}

void DownstreamSession::resetBoth(Call& call, uint32_t code) {
  if (!call.clientClosed && session_) nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, call.downId, code);
  if (call.upstreamOpen() && call.link) call.link->reset(call.upId, code);
}

void DownstreamSession::consumeRequest(Call& call, std::size_t n) {
  if (session_) nghttp2_session_consume(session_.get(), call.downId, n);
  if (call.progress.entry) progressed(call);
}

void DownstreamSession::maybeErase(Call& call) {
  if (!call.finished()) return;
  progress_.forget(call);
  calls_.erase(call.downId);
}

// ---- nghttp2 callbacks ----

int DownstreamSession::onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  DownstreamSession& d = self(userData);
  const int32_t id = frame->hd.stream_id;
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (FrontStats* counted = d.guards_.stats()) counted->streamOpened();
    auto call = std::make_unique<Call>();
    call->downId = id;
    nghttp2_session_set_stream_user_data(session, id, call.get());
    d.calls_[id] = std::move(call);
  } else if (Call* call = d.find(id)) {
    call->request.headerList.newBlock();  // request trailers
  }
  return 0;
}

int DownstreamSession::onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                                std::size_t nameLength, const uint8_t* value, std::size_t valueLength, uint8_t flags,
                                void* userData) {
  DownstreamSession& d = self(userData);
  Call* call = d.find(frame->hd.stream_id);
  if (!call) return 0;
  Half& request = call->request;
  const std::string_view fieldName = view(name, nameLength);
  const std::string_view fieldValue = view(value, valueLength);
  if (!d.guards_.onHeaderField(request.headerList, fieldName, fieldValue)) {
    if (!d.guards_.headerBlockWasteful(request.headerList)) return 0;  // dropped, answered 431
    // Ends the connection; the stream is reset, and the rest of its block
    // is decoded only as far as HPACK needs, with no field checked or handed on.
    d.guards_.endingConnection(Guard::DecodedHeaderBlock);
    nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const bool trailer = frame->headers.cat != NGHTTP2_HCAT_REQUEST;
  if (!trailer && fieldName == ":path") {
    call->path = std::string(fieldValue.substr(0, fieldValue.find('?')));
    // The route is looked up as soon as :path arrives (pseudo-headers come
    // first): a request that will be answered here keeps none of its fields,
    // so its header list is counted, never held.
    d.route(*call);
  } else if (!trailer && fieldName == ":method") {
    call->method = std::string(fieldValue);
  }
  if (!call->keepsRequestFields()) {
    Fields().swap(request.headers);
    return 0;
  }
  Field field{std::string(fieldName), std::string(fieldValue), static_cast<uint8_t>(flags & NGHTTP2_NV_FLAG_NO_INDEX)};
  (trailer ? request.trailers : request.headers).push_back(std::move(field));
  return 0;
}

int DownstreamSession::onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
  DownstreamSession& d = self(userData);
  const int32_t id = frame->hd.stream_id;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      Call* call = d.find(id);
      if (!call) return 0;
      const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        call->requestHeadersReceived(end);
        d.dispatch(*call);
      } else if (call->request.headerList.tooLarge()) {
        call->request.trailers.clear();
        d.requestSettled(*call);
        d.guards_.refusedStream(Guard::HeaderListSize);
        d.resetBoth(*call, NGHTTP2_INTERNAL_ERROR);
      } else if (end) {
        call->requestEndReceived();
        d.requestSettled(*call);
        d.requestMoved(*call);
      }
      return 0;
    }
    case NGHTTP2_DATA:
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        if (Call* call = d.find(id)) {
          call->requestEndReceived();
          d.requestSettled(*call);
          d.requestMoved(*call);
        }
      }
      return 0;
    case NGHTTP2_RST_STREAM: {
      if (FrontStats* counted = d.guards_.stats()) counted->resetReceived();
      Call* call = d.find(id);
      if (call && !d.guards_.onPeerReset(call->responseDone())) {
        d.guards_.endingConnection(Guard::RapidReset);
        nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      }
      return 0;
    }
    default:
      return 0;
  }
}

int DownstreamSession::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                                   std::size_t length, void* userData) {
  DownstreamSession& d = self(userData);
  Call* call = d.find(id);
  if (call && call->link && call->upstreamOpen()) {
    const bool refusedBefore = call->requestBytes.refused();
    Guard overBound = Guard::RequestBytes;
    if (!d.guards_.onRequestData(call->requestBytes, length, &overBound)) {
      // Over a bound on request bytes held for unfinished calls.
      nghttp2_session_consume(session, id, length);
      if (!refusedBefore) {
        d.requestSettled(*call);
        d.guards_.refusedStream(overBound);
        d.resetBoth(*call, NGHTTP2_ENHANCE_YOUR_CALM);
      }
      return 0;
    }
    call->request.body.append(data, length);
    d.progressed(*call);
    d.requestMoved(*call);
  } else {
    nghttp2_session_consume(session, id, length);  // answered here, or the upstream is gone
  }
  return 0;
}

int DownstreamSession::onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    // Every reset the front sends costs the connection's reset budget like
    // one the client sent (ProtocolGuards::onOwnReset), but the one that
    // tells the client to stop sending once its answer is complete.
    DownstreamSession& d = self(userData);
    ProtocolGuards& guards = d.guards_;
    const Call* call = d.find(frame->hd.stream_id);
    const bool answerComplete = frame->rst_stream.error_code == NGHTTP2_NO_ERROR && call && call->responseDone();
    if (!guards.onOwnReset(answerComplete)) {
      guards.endingConnection(Guard::RapidReset);
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return 0;
  }
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  DownstreamSession& d = self(userData);
  Call* call = d.find(frame->hd.stream_id);
  if (!call) return 0;
  call->responseEndSent();
  // The upstream wants no more of the request: now that its answer is
  // complete, the client is told to stop sending (RFC 9113 section 8.1).
  // A request answered here is left to end by itself, its data dropped:
  // some clients take even RST_STREAM(NO_ERROR) for a failure.
  if (call->requestDropped()) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, call->downId, NGHTTP2_NO_ERROR);
  return 0;
}

// A GOAWAY may not raise the last-stream-id of one sent before it (RFC 9113
// section 6.8). nghttp2 lowers it to that of a GOAWAY already written, but
// not to that of one still queued: its reset limiter queues a GOAWAY and goes
// on reading, and a connection error found in the same read queues another,
// with the streams opened meanwhile. The later one is dropped; the first has
// told the client that the connection ends, and it does.
int DownstreamSession::beforeFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  if (frame->hd.type != NGHTTP2_GOAWAY) return 0;
  DownstreamSession& d = self(userData);
  if (d.goAwayLastStream_ && frame->goaway.last_stream_id > *d.goAwayLastStream_) {
    d.control_.endAfterWrite();
    return NGHTTP2_ERR_CANCEL;
  }
  d.goAwayLastStream_ = frame->goaway.last_stream_id;
  return 0;
}

// nghttp2 refuses a stream beyond the cap on concurrent streams itself: with
// RST_STREAM(REFUSED_STREAM) until the client has acknowledged the setting,
// and by ending the connection with GOAWAY(PROTOCOL_ERROR) once it has.
int DownstreamSession::onInvalidFrameRecv(nghttp2_session*, const nghttp2_frame* frame, int libErrorCode,
                                          void* userData) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  DownstreamSession& d = self(userData);
  if (libErrorCode == NGHTTP2_ERR_REFUSED_STREAM) {
    d.guards_.refusedStream(Guard::StreamCap);
  } else if (libErrorCode == NGHTTP2_ERR_PROTO && !d.find(frame->hd.stream_id) &&
             d.guards_.atStreamCap(d.openClientStreams())) {
    d.guards_.endingConnection(Guard::StreamCap);
  }
  return 0;
}

std::size_t DownstreamSession::openClientStreams() const {
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [](const auto& entry) { return !entry.second->clientClosed; }));
}

int DownstreamSession::onStreamClose(nghttp2_session* session, int32_t id, uint32_t errorCode, void* userData) {
  DownstreamSession& d = self(userData);
  Call* call = d.find(id);
  if (!call) return 0;
  call->clientClosed = true;
  d.requestSettled(*call);
  const std::size_t unread = call->request.body.clear();
  if (unread > 0 && !call->upgraded) nghttp2_session_consume_connection(session, unread);
  const std::size_t unsent = call->response.body.clear();
  if (UpstreamLink* link = call->link) {
    if (unsent > 0) link->consumeConnection(unsent);
    if (call->upstreamOpen()) {
      uint32_t code = errorCode;
      if (code == NGHTTP2_NO_ERROR && !call->responseEnded()) code = NGHTTP2_CANCEL;
      link->reset(call->upId, code);
    }
  }
  d.maybeErase(*call);
  return 0;
}

ssize_t DownstreamSession::readResponse(nghttp2_session* session, int32_t id, uint8_t* buffer, std::size_t length,
                                        uint32_t* flags, nghttp2_data_source*, void* userData) {
  DownstreamSession& d = self(userData);
  Call* call = d.find(id);
  if (!call) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (call->answeredHere()) {
    const std::size_t n = call->localBody.take(buffer, length);
    if (call->localBody.size() == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  Half& response = call->response;
  const std::size_t n = response.body.take(buffer, length);
  if (n > 0 && call->link) call->link->consume(call->upId, n);
  if (n > 0 && call->progress.entry) d.progressed(*call);
  if (response.body.size() == 0) {
    if (call->responseEnded()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!response.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        const std::vector<nghttp2_nv> nv = toNv(response.trailers);
        nghttp2_submit_trailer(session, id, nv.data(), nv.size());
        call->responseTrailersSubmitted();
      }
    } else if (n == 0) {
      response.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

}  // namespace corvane::http2_front::detail
