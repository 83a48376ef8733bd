#pragma once

// The downstream HTTP/2 session: the server side of the client's connection.
// Owns the nghttp2 server session and its callbacks, the calls by client
// stream id, the answers the front gives itself (404, 431), the dispatch of
// a request whose headers are complete to its route's upstream link, and
// everything submitted on the client's streams on behalf of the upstream
// (response headers, body, trailers, resets). Its bytes go through the
// connection (takeFrames); it never touches a socket.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http2_front/call.h"
#include "http2_front/protocol_guards.h"
#include "http2_front/request_progress.h"
#include "http2_front/router.h"
#include "http2_front/session_owner.h"

namespace corvane::http2_front::detail {

class ConnectionControl;
class UpstreamLinks;

class DownstreamSession {
 public:
  DownstreamSession(const Router& router, ProtocolGuards& guards, UpstreamLinks& links, ConnectionControl& control)
      : router_(router), guards_(guards), links_(links), control_(control) {}

  DownstreamSession(const DownstreamSession&) = delete;
  DownstreamSession& operator=(const DownstreamSession&) = delete;

  // ---- the connection's side ----

  // Starts the session and submits the front's SETTINGS; false (the
  // connection closed) when nghttp2 cannot.
  bool start();
  // Takes the HTTP/1.1 request that asked for h2c as stream 1, with the
  // client's decoded HTTP2-Settings; false (the session dropped) when
  // nghttp2 refuses them.
  bool upgrade(std::string_view settings, bool head);
  // Takes the upgrade request's call, complete, and dispatches it.
  void adoptUpgradedCall(std::unique_ptr<Call> call);
  // Bytes from the client.
  void feed(const uint8_t* data, std::size_t length);
  // Appends the session's next frames to `out`; false on a fatal session error.
  bool takeFrames(std::string& out);
  // Whether the session has nothing more to read or write (after GOAWAY).
  bool finished() const;
  // Drops the session and every call.
  void close();
  // Whether any call (a client stream, or its upstream one) is still open.
  bool hasCalls() const { return !calls_.empty(); }
  // When the call whose request has waited longest for its next bytes last
  // moved; none when no request is arriving.
  std::optional<RequestProgress::Clock::time_point> oldestRequestProgress() const { return progress_.oldest(); }
  // Resets both ways (CANCEL) every call whose request has not moved since `before`.
  void resetStalledRequests(RequestProgress::Clock::time_point before);
  // Ends the session with GOAWAY `code`: the connection closes once it is written.
  void goAway(uint32_t code);
  // Ends the session gracefully: GOAWAY NO_ERROR naming the last stream
  // taken, whose streams and those before it are still served; the
  // connection closes once none is left (finished()).
  void drain();

  // ---- the upstream side's ----

  // The upstream's answer headers, or its whole answer when `end`.
  void submitResponse(Call& call, bool end);
  // More of the response can go to the client.
  void responseMoved(Call& call);
  // The upstream stream of `call` is closed (see the definition).
  void upstreamEnded(Call& call, uint32_t code);
  // Resets the client's stream and the upstream one.
  void resetBoth(Call& call, uint32_t code);
  // The upstream took `n` bytes of the request body.
  void consumeRequest(Call& call, std::size_t n);
  // Forgets the call once both of its streams are closed.
  void maybeErase(Call& call);

 private:
  friend struct DownstreamSessionProbe;  // the fuzz targets check what the calls hold

  Call* find(int32_t id);
  // The client's streams that nghttp2 holds open.
  std::size_t openClientStreams() const;

  // Routes a request whose headers are complete.
  void dispatch(Call& call);
  // Looks the call's path up among the routes, once.
  void route(Call& call);
  void answerLocally(Call& call, int status, std::string_view body, bool nosniff);
  // More of the request can go upstream.
  void requestMoved(Call& call);
  // The call's request or answer moved: bytes in, taken upstream, or sent on.
  void progressed(Call& call);
  // The call's request is no longer arriving: it is neither watched for
  // progress nor counted among the unfinished requests.
  void requestSettled(Call& call) {
    progress_.forget(call);
    guards_.onRequestSettled(call.requestBytes);
  }

  static DownstreamSession& self(void* userData) { return *static_cast<DownstreamSession*>(userData); }
  static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* userData);
  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, std::size_t nameLength,
                      const uint8_t* value, std::size_t valueLength, uint8_t flags, void* userData);
  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* userData);
  static int onDataChunk(nghttp2_session* session, uint8_t flags, int32_t id, const uint8_t* data, std::size_t length,
                         void* userData);
  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* userData);
  static int beforeFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* userData);
  static int onInvalidFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, int libErrorCode,
                                void* userData);
  static int onStreamClose(nghttp2_session* session, int32_t id, uint32_t errorCode, void* userData);
  // The client's answer body: the upstream's, or one made here.
  static ssize_t readResponse(nghttp2_session* session, int32_t id, uint8_t* buffer, std::size_t length,
                              uint32_t* flags, nghttp2_data_source* source, void* userData);

  const Router& router_;
  ProtocolGuards& guards_;
  UpstreamLinks& links_;
  ConnectionControl& control_;
  SessionOwner session_;
  std::unordered_map<int32_t, std::unique_ptr<Call>> calls_;
  RequestProgress progress_;  // the calls whose request is still arriving
  std::optional<int32_t> goAwayLastStream_;  // of the last GOAWAY on its way to the client
};

}  // namespace corvane::http2_front::detail
