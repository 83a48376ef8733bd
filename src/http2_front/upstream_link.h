#pragma once

// The upstream links of one client connection: the client-side HTTP/2
// connections the front opens to upstreams, one per upstream, on the first
// request routed there. Owns each link's socket (reading it, writing it
// without blocking), its nghttp2 client session and callbacks, and the
// mapping from upstream stream ids to calls; what the upstream sends for a
// client's stream is handed to the downstream session.

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "http2_front/call.h"
#include "http2_front/io_pump.h"
#include "http2_front/protocol_guards.h"
#include "http2_front/router.h"
#include "http2_front/session_owner.h"

namespace corvane::http2_front::detail {

class ConnectionControl;
class DownstreamSession;
class UpstreamLinks;

// A connected stream socket as Upstream::connect() gives it. Only reading
// and writing are asked of it, which do not depend on its address family.
using UpstreamSocket = boost::asio::local::stream_protocol::socket;

// One connection to an upstream, made for one client connection.
class UpstreamLink {
 public:
  UpstreamLink(UpstreamLinks& links, Upstream& target, UpstreamSocket socket, const ProtocolGuards& guards,
               DownstreamSession& down, ConnectionControl& control)
      : links_(links), target_(target), socket_(std::move(socket)), guards_(guards), down_(down), control_(control) {}
  UpstreamLink(const UpstreamLink&) = delete;
  UpstreamLink& operator=(const UpstreamLink&) = delete;

  // ---- the downstream session's side ----

  // Opens the upstream stream of `call`, its request headers submitted;
  // false when nghttp2 refuses the request.
  bool open(Call& call);
  // More of the request of `call` can go upstream.
  void requestMoved(Call& call);
  // The client took `n` bytes of the response of upstream stream `upId`.
  void consume(int32_t upId, std::size_t n);
  // `n` bytes received on a stream that is gone will never be taken.
  void consumeConnection(std::size_t n);
  void reset(int32_t upId, uint32_t code);

 private:
  friend class UpstreamLinks;

  // Starts the session, with SETTINGS that refuse server push; false when
  // nghttp2 cannot.
  bool startSession();
  void dropSession() { session_.reset(); }
  // Whether new requests for `target` may go on this link.
  bool serves(const Upstream& target) const { return &target_ == &target && !dead_ && !draining_; }
  // Dead, and no handler of its own in flight: it may be freed.
  bool collectable() const { return dead_ && pendingOps_ == 0; }

  void read();
  // Writes what the link has to say, as far as its socket takes it now; true
  // when anything was written.
  bool pump();
  // The upstream connection is gone: every call still on it ends.
  void fail();
  // The client connection is closing: forgets the calls and closes the socket.
  void abandon();

  Call* find(int32_t id);

  static UpstreamLink& self(void* userData) { return *static_cast<UpstreamLink*>(userData); }
  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, std::size_t nameLength,
                      const uint8_t* value, std::size_t valueLength, uint8_t flags, void* userData);
  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* userData);
  static int onDataChunk(nghttp2_session* session, uint8_t flags, int32_t id, const uint8_t* data, std::size_t length,
                         void* userData);
  static int onStreamClose(nghttp2_session* session, int32_t id, uint32_t errorCode, void* userData);
  // The upstream request body: what the client has sent so far.
  static ssize_t readRequest(nghttp2_session* session, int32_t id, uint8_t* buffer, std::size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void* userData);

  UpstreamLinks& links_;
  Upstream& target_;
  UpstreamSocket socket_;
  const ProtocolGuards& guards_;
  DownstreamSession& down_;
  ConnectionControl& control_;
  SessionOwner session_;
  std::array<uint8_t, kReadChunk> readBuffer_{};
  Outbox out_;
  int pendingOps_ = 0;
  bool draining_ = false;  // GOAWAY received: no new streams
  bool dead_ = false;
  std::unordered_map<int32_t, Call*> calls_;  // by upstream stream id
};

// The links of one client connection.
class UpstreamLinks {
 public:
  UpstreamLinks(boost::asio::any_io_executor executor, const ProtocolGuards& guards, DownstreamSession& down,
                ConnectionControl& control)
      : executor_(std::move(executor)), guards_(guards), down_(down), control_(control) {}
  UpstreamLinks(const UpstreamLinks&) = delete;
  UpstreamLinks& operator=(const UpstreamLinks&) = delete;

  // The link for new requests to `target`, opened now when there is none;
  // null when the upstream cannot be reached.
  UpstreamLink* linkFor(Upstream& target);
  // Lets every link write as far as its socket takes it now; true when any wrote.
  bool pump();
  // Drops every session, then closes every socket.
  void closeAll();
  // Frees the links that are dead and have no operation in flight. Called
  // only from a link's own completion handlers, after their last use of it.
  void collect();

 private:
  boost::asio::any_io_executor executor_;
  const ProtocolGuards& guards_;
  DownstreamSession& down_;
  ConnectionControl& control_;
  std::vector<std::unique_ptr<UpstreamLink>> links_;
};

}  // namespace corvane::http2_front::detail
