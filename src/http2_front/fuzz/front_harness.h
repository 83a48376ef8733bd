#pragma once

// A client connection of the front without a socket, for the fuzz targets:
// the connection's components (client handler, downstream session, upstream
// links, protocol guards) wired to an in-memory stand-in for the connection,
// and a router whose one route leads to a stub upstream. Also what checks
// the front's HTTP/2 output frame by frame.

#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http2_front/client_handler.h"
#include "http2_front/connection.h"
#include "http2_front/downstream_session.h"
#include "http2_front/front_options.h"
#include "http2_front/protocol_guards.h"
#include "http2_front/router.h"
#include "http2_front/upstream_link.h"

namespace corvane::http2_front::fuzzing {

// The path prefix routed to the stub upstream.
inline constexpr std::string_view kRoutedPrefix = "/corvane.reconfig.v1.Reconfig";
// The body of the 400 a plain HTTP/1.1 request routed to the stub gets.
inline constexpr std::string_view kStubRefusal = "routed upstream speaks HTTP/2 only\n";

// How the stub upstream behaves.
enum class UpstreamKind : uint8_t {
  Unreachable,  // connect() fails
  Silent,       // connects; what the front sends is read and dropped
  HangsUp,      // connects, and its end is closed at once
  Answers,      // an HTTP/2 server that answers every request 200, with a
                // body and trailers: on odd upstream streams as soon as the
                // request's headers are in, on even ones once the request ended
};

class StubUpstream final : public Upstream {
 public:
  explicit StubUpstream(UpstreamKind kind) : kind_(kind) {}
  ~StubUpstream() override;
  StubUpstream(const StubUpstream&) = delete;
  StubUpstream& operator=(const StubUpstream&) = delete;

  Result<int> connect() override;
  std::string http1Refusal() const override { return std::string(kStubRefusal); }

  // Reads what the front has written to the upstream (and answers it, or
  // drops it); true when anything was read or written.
  bool drain();
  int connects() const { return connects_; }

  // The body and trailer of every answer of an answering stub.
  static constexpr std::string_view kAnswerBody{"\0\0\0\0\0", 5};

 private:
  struct Peer;
  struct PeerDeleter {
    void operator()(Peer* peer) const;
  };

  UpstreamKind kind_;
  std::vector<std::unique_ptr<Peer, PeerDeleter>> peers_;  // the stub's ends of the connections
  int connects_ = 0;
};

// The small bounds the targets run with, so that inputs of a few KiB reach them.
FrontOptions fuzzOptions();

// One client connection, driven by hand. The client's socket is modelled as
// taking everything the front writes while the client reads (`eagerClient`),
// or nothing until clientReads() (a client that reads only when the front
// stops reading from it).
class FrontConnection final : public detail::ConnectionControl {
 public:
  FrontConnection(const FrontOptions& options, UpstreamKind upstream, bool eagerClient);
  ~FrontConnection() override;
  FrontConnection(const FrontConnection&) = delete;
  FrontConnection& operator=(const FrontConnection&) = delete;

  // One read of the client's bytes; nothing once the connection reads no more.
  void clientSends(std::string_view bytes);
  // The client takes everything queued for it.
  void clientReads();
  // The client closes its side of the connection.
  void clientCloses();

  // Everything the client has read.
  const std::string& received() const { return received_; }
  // The most bytes queued for the client after a read of HTTP/1.1 bytes.
  std::size_t mostQueued() const { return mostQueued_; }

  detail::ClientHandler& handler() { return client_; }
  detail::DownstreamSession& session() { return down_; }
  StubUpstream& upstream() { return *upstream_; }
  const FrontOptions& options() const { return options_; }

  // ---- ConnectionControl ----
  std::shared_ptr<void> keepAlive() override { return nullptr; }
  bool closed() const override { return closed_; }
  void closeNow() override;
  void pumpAll() override;
  void sendRaw(std::string_view bytes) override;
  void endAfterWrite() override;
  bool readingStopped() const override { return stopReading_; }
  std::size_t queuedForClient() const override { return queued_.size() + outbox_.size(); }

 private:
  bool pumpDown();
  // After a read or a write: as the connection, writes and lets the handler
  // go on with requests it holds back.
  void proceed();
  // Runs the upstream links' handlers and the stub until neither has
  // anything more to do.
  void settle();

  // Constructed first, destroyed last: the links' sockets belong to it.
  boost::asio::io_context io_;
  FrontOptions options_;
  Router router_;
  std::shared_ptr<StubUpstream> upstream_;
  detail::ProtocolGuards guards_;
  detail::UpstreamLinks links_;
  detail::DownstreamSession down_;
  detail::ClientHandler client_;

  bool eager_;
  bool taking_;                 // the client's socket takes bytes now
  std::string queued_;          // sendRaw: before anything of the session
  std::string outbox_;          // taken from queued_ and the session, not yet written
  std::string received_;        // written to the client
  std::size_t mostQueued_ = 0;  // the most queuedForClient() has been after a read
  bool stopReading_ = false;
  bool closeAfterWrite_ = false;
  bool closed_ = false;
};

// Checks the front's HTTP/2 output as it is written: frames whose 9-byte
// headers, lengths, types, flags and stream ids are valid, the first being
// the front's SETTINGS; header blocks that decode; per stream, one response
// HEADERS with an allowed :status, then DATA, then at most trailers, nothing
// after END_STREAM or RST_STREAM, a body as long as its content-length says;
// after a GOAWAY only frames of streams it left open, no later GOAWAY with a
// higher last-stream-id. Calls fuzzFailure on the first frame that breaks
// one of these.
class Http2OutputCheck {
 public:
  explicit Http2OutputCheck(std::set<int> allowedStatuses);
  ~Http2OutputCheck();
  Http2OutputCheck(const Http2OutputCheck&) = delete;
  Http2OutputCheck& operator=(const Http2OutputCheck&) = delete;

  // More of the output.
  void feed(std::string_view bytes);
  // The output ended: no frame may be cut short.
  void finish() const;

  // The streams that got a response HEADERS, with its :status.
  const std::map<uint32_t, int>& statuses() const { return statuses_; }
  std::size_t frames() const { return frames_; }
  bool sawGoAway() const { return goAway_; }

 private:
  struct StreamSeen {
    bool headers = false;   // response headers seen
    bool ended = false;     // END_STREAM or RST_STREAM seen
    bool reset = false;
    long long contentLength = -1;
    std::size_t data = 0;
  };

  void frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
  void headerBlock(uint32_t stream, bool endStream);

  std::set<int> allowed_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string buffer_;
  std::size_t frames_ = 0;
  std::map<uint32_t, StreamSeen> streams_;
  std::map<uint32_t, int> statuses_;
  // A header block being gathered (HEADERS without END_HEADERS so far).
  bool inBlock_ = false;
  uint32_t blockStream_ = 0;
  bool blockEndsStream_ = false;
  std::string block_;
  bool goAway_ = false;
  uint32_t goAwayLast_ = 0;
};

// Checks what the downstream session holds against the bounds of
// FrontOptions; fuzzFailure when it holds more. `allWritten` when the
// client has taken everything the front had to say.
void checkHeldMemory(const detail::DownstreamSession& session, const FrontOptions& options, bool allWritten);

}  // namespace corvane::http2_front::fuzzing
