#pragma once

// A call: one client stream and the upstream stream it is passed to. Owns
// what is in transit each way (headers, body bytes not yet taken, trailers)
// and the life of the call: one state per direction, and which of the two
// streams are still open. The sessions drive the transitions below; a call
// is forgotten once both of its streams are closed.

#include <cstdint>
#include <string>

#include "http2_front/io_pump.h"
#include "http2_front/protocol_guards.h"
#include "http2_front/request_progress.h"
#include "http2_front/router.h"

namespace corvane::http2_front::detail {

class UpstreamLink;

// What one side sends in one direction of a call.
struct Half {
  Fields headers;  // request: pseudo-headers first, as received; response: without :status
  Pending body;    // received, not yet taken by the other side
  Fields trailers;
  bool deferred = false;       // the taking side's data source waits for bytes
  HeaderListMeter headerList;  // the decoded size of the header blocks, against the bound
};

// The request, from the client to the upstream:
//   ReceivingHeaders -> StreamingBody -> Ended
//   ReceivingHeaders -> Ended                   HEADERS with END_STREAM
//   StreamingBody -> Dropped -> Ended           the upstream was done with it first
// An h2c upgrade request starts Ended: it came whole over HTTP/1.1.
enum class RequestState {
  ReceivingHeaders,  // the client's HEADERS are being decoded
  StreamingBody,     // headers complete: data and trailers may follow
  Ended,             // the client's END_STREAM was seen
  Dropped,           // the upstream closed, its answer complete, before the
                     // request ended: the rest of the request goes nowhere
};

// The response, from the upstream (or from the front itself) to the client:
//   AwaitingHeaders -> Streaming -> UpstreamEnded -> TrailersSent -> Done
//   AwaitingHeaders -> UpstreamEnded               headers with END_STREAM
//   UpstreamEnded -> Done                          no trailers
//   AwaitingHeaders -> AnsweredHere -> Done        404, 431
// A reset leaves the state where it was: the client's stream closes
// (clientClosed) and nothing more is sent on it.
enum class ResponseState {
  AwaitingHeaders,  // nothing for the client yet (informational answers are not passed on)
  AnsweredHere,     // the front answers itself (404, 431); that answer is on its way
  Streaming,        // the upstream's final headers are passed on; data may follow
  UpstreamEnded,    // the upstream's END_STREAM was seen; what is left is on its way
  TrailersSent,     // all data taken, the upstream's trailers submitted
  Done,             // END_STREAM sent to the client
};

// The upstream stream of a call.
enum class UpstreamStream {
  NotOpened,  // the request is not routed (yet, or at all)
  Open,
  Closed,
};

struct Call {
  int32_t downId = 0;
  std::string method;
  std::string path;       // :path without the query
  Upstream* target = nullptr;  // the route's upstream, once :path is known; none: answered here
  bool routed = false;         // :path has been looked up
  bool upgraded = false;  // stream 1 of an h2c upgrade: its body did not come under HTTP/2 flow control

  Half request;
  RequestState requestState = RequestState::ReceivingHeaders;
  RequestBytesMeter requestBytes;  // against the server's bound, until the call is forgotten
  RequestProgress::Place progress;  // while the request is still arriving: when it last moved

  Half response;
  ResponseState responseState = ResponseState::AwaitingHeaders;
  std::string status;  // of the upstream's answer
  Pending localBody;   // of an answer made here

  // Which streams are still open.
  bool clientClosed = false;
  UpstreamStream upstream = UpstreamStream::NotOpened;
  UpstreamLink* link = nullptr;  // while its connection lasts
  int32_t upId = 0;

  // ---- the request ----

  void requestHeadersReceived(bool endStream) {
    requestState = endStream ? RequestState::Ended : RequestState::StreamingBody;
  }
  void requestEndReceived() { requestState = RequestState::Ended; }
  // The upstream takes no more of the request.
  void dropRestOfRequest() {
    if (requestState != RequestState::Ended) requestState = RequestState::Dropped;
  }

  bool requestEnded() const { return requestState == RequestState::Ended; }
  bool requestDropped() const { return requestState == RequestState::Dropped; }

  // ---- the response ----

  // The answer is made here: nothing of the request is passed on, so none of
  // it is kept.
  void answerHere() {
    responseState = ResponseState::AnsweredHere;
    releaseRequestFields();
  }
  // The request's header fields are no longer needed once they are passed on
  // (nghttp2 copies what it sends) or once the request is answered here.
  void releaseRequestFields() {
    Fields().swap(request.headers);
    Fields().swap(request.trailers);
  }
  // Whether a request header field that arrives now is to be kept.
  bool keepsRequestFields() const { return !answeredHere() && (!routed || target != nullptr); }
  void responseHeadersPassed(bool endStream) {
    responseState = endStream ? ResponseState::UpstreamEnded : ResponseState::Streaming;
  }
  void responseEndReceived() {
    if (!responseEnded()) responseState = ResponseState::UpstreamEnded;
  }
  void responseTrailersSubmitted() { responseState = ResponseState::TrailersSent; }
  void responseEndSent() { responseState = ResponseState::Done; }

  bool answeredHere() const { return responseState == ResponseState::AnsweredHere; }
  // Whether headers went (or were due) to the client: what follows are trailers.
  bool responseStarted() const { return responseState != ResponseState::AwaitingHeaders; }
  // Whether the answer to pass on is whole.
  bool responseEnded() const {
    return responseState == ResponseState::UpstreamEnded || responseState == ResponseState::TrailersSent ||
           responseState == ResponseState::Done;
  }
  bool responseDone() const { return responseState == ResponseState::Done; }

  // ---- the streams ----

  bool upstreamOpen() const { return upstream == UpstreamStream::Open; }
  bool finished() const { return clientClosed && !upstreamOpen(); }
};

}  // namespace corvane::http2_front::detail
