/*
 * Runs one connection of the front inside the calling thread, with a simulated client on one side
 * and a stub upstream on the other, joined to the front by socket pairs. Client bytes go to the
 * protocol handler; proceed then moves queued output and resumes the handler, and settle
 * alternates the stub's input and output with the front's ready asynchronous handlers until both
 * are quiet. Output waits in queued_ and then outbox_ until the simulated client takes it, so a
 * client that reads slowly can be played too. checkHeldMemory inspects the session's calls between
 * such steps, and a broken bound ends in fuzzFailure.
 */
#include "http2_front/fuzz/front_harness.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "http2_front/call.h"
#include "testing/fuzz_check.h"

namespace corvane::http2_front::detail {

// What the downstream session holds, for the fuzz targets' bounds.
struct DownstreamSessionProbe {
  // Gives a reference to the session's own map, not a copy: it shows the calls as they are now and
  // must not outlive the session.
  static const std::unordered_map<int32_t, std::unique_ptr<Call>>& calls(const DownstreamSession& session) {
    return session.calls_;
  }
};

}  // namespace corvane::http2_front::detail

namespace corvane::http2_front::fuzzing {

using corvane::testing::fuzzFailure;

namespace {

// The guards' clock stands still: the reset budget regains nothing while an
// input runs, so that what an input does does not depend on how fast it runs.
std::chrono::steady_clock::time_point frozenClock() { return std::chrono::steady_clock::time_point{}; }

// Measures a field list as maxHeaderListBytes does, so the two can be compared directly. A lone
// :status field with value 200 counts 7 + 3 + 32 = 42.
std::size_t fieldBytes(const detail::Fields& fields) {
  std::size_t n = 0;
  for (const detail::Field& f : fields) n += f.name.size() + f.value.size() + 32;
  return n;
}

// The initial flow-control window of nghttp2, which the front leaves as it
// is for the connection and every stream.
constexpr std::size_t kWindow = 65535;

}  // namespace

// ---- the stub upstream ----

// The stub's end of one connection, and for an answering stub its server session.
struct StubUpstream::Peer {
  // Owned by the peer and closed by PeerDeleter, which does not test for -1; connect therefore
  // sets it straight after creating the peer.
  int fd = -1;
  // Null for a stub that does not answer, and again once the front has broken the protocol; drain
  // then still reads the socket but discards what it reads.
  nghttp2_session* session = nullptr;
  std::string unsent;  // of the session, not yet taken by the socket
  // Answer bytes still to be sent, by stream. The presence of a key also marks the stream as
  // answered, so an entry stays at zero after its body has gone out.
  std::map<int32_t, std::size_t> bodyLeft;

  // Static because nghttp2 takes plain function pointers; the peer comes back through userData,
  // which is the pointer given when the session was made.
  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* userData);
  static ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buffer, std::size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* userData);
  void answer(int32_t id);
};

// Defined here because Peer is complete only in this file. The session goes before the peer, since
// it holds the peer's address as its user data.
void StubUpstream::PeerDeleter::operator()(Peer* peer) const {
  if (peer->session != nullptr) nghttp2_session_del(peer->session);
  ::close(peer->fd);
  delete peer;
}

int StubUpstream::Peer::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  Peer& peer = *static_cast<Peer*>(userData);
  const int32_t id = frame->hd.stream_id;
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  // The stream id picks the timing of the answer. Streams 1, 5 and 9 are answered on their
  // headers, while the request body may still be arriving; streams 3 and 7 wait for END_STREAM, on
  // a DATA frame or on trailers. A request that ends with its headers is answered at once either
  // way.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && (id % 4 == 1 || end)) {
    peer.answer(id);
  } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end && id % 4 == 3) {
    peer.answer(id);
  }
  return 0;
}

void StubUpstream::Peer::answer(int32_t id) {
  if (bodyLeft.contains(id)) return;
  bodyLeft[id] = kAnswerBody.size();
  static constexpr std::string_view kStatus = ":status";
  static constexpr std::string_view kOk = "200";
  static constexpr std::string_view kType = "content-type";
  static constexpr std::string_view kGrpc = "application/grpc";
  // nghttp2's structure wants non-const pointers but does not write through them, and without the
  // no-copy flags it copies name and value at submission.
  const auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv headers[] = {nv(kStatus, kOk), nv(kType, kGrpc)};
  nghttp2_data_provider source{};
  source.read_callback = &Peer::readBody;
  // This only queues the answer. The body is pulled through readBody later, when drain asks the
  // session for bytes to send.
  nghttp2_submit_response(session, id, headers, 2, &source);
}

ssize_t StubUpstream::Peer::readBody(nghttp2_session* session, int32_t id, uint8_t* buffer, std::size_t length,
                                     uint32_t* flags, nghttp2_data_source*, void* userData) {
  Peer& peer = *static_cast<Peer*>(userData);
  std::size_t& left = peer.bodyLeft[id];
  const std::size_t n = std::min(left, length);
  // The offset is what has already been sent: were the body 10 bytes long with 4 left, copying
  // would start at byte 6.
  std::memcpy(buffer, kAnswerBody.data() + (kAnswerBody.size() - left), n);
  left -= n;
  // EOF alone would put END_STREAM on the last DATA frame and leave no room for trailers.
  // NO_END_STREAM keeps the stream open, and the trailer submitted here ends it.
  if (left == 0) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    static constexpr std::string_view kName = "grpc-status";
    static constexpr std::string_view kZero = "0";
    const nghttp2_nv trailer{reinterpret_cast<uint8_t*>(const_cast<char*>(kName.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(kZero.data())), kName.size(), kZero.size(),
                             NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_trailer(session, id, &trailer, 1);
  }
  return static_cast<ssize_t>(n);
}

StubUpstream::~StubUpstream() = default;

// Returns the front's end of a new socket pair, which the caller then owns; the stub keeps the
// other end in peers_. Attempts that fail are counted in connects_ too.
Result<int> StubUpstream::connect() {
  ++connects_;
  if (kind_ == UpstreamKind::Unreachable) return Error::local("the upstream cannot be reached");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    return Error::local("socketpair failed");
  }
  // The connection succeeds but its far end is already gone, so the front meets the end of file or
  // a broken pipe only when it uses the socket.
  if (kind_ == UpstreamKind::HangsUp) {
    ::close(ends[1]);
    return ends[0];
  }
  std::unique_ptr<Peer, PeerDeleter> peer(new Peer);
  peer->fd = ends[1];
  if (kind_ == UpstreamKind::Answers) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Peer::onFrameRecv);
    // The session keeps the raw peer pointer. The peer lives on the heap, so moving its unique_ptr
    // into peers_ leaves that address valid.
    const int rv = nghttp2_session_server_new(&peer->session, callbacks, peer.get());
    // The session has its own copy of the callbacks, so this object can go whether or not the
    // session was made.
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) fuzzFailure("cannot make the stub's session");
    // A server's first frame must be SETTINGS; it is queued here and leaves with the next drain.
    nghttp2_submit_settings(peer->session, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  peers_.push_back(std::move(peer));
  return ends[0];
}

// Reads all that the front has written to each peer, then sends what the peer's session has to
// say. Returns whether any byte moved in either direction, which settle uses to decide if another
// round is needed.
bool StubUpstream::drain() {
  bool any = false;
  char buffer[16384];
  for (const auto& peer : peers_) {
    for (;;) {
      const ssize_t n = ::read(peer->fd, buffer, sizeof buffer);
      // The socket does not block, so this ends the loop when nothing more is there now, as well
      // as on end of file or an error.
      if (n <= 0) break;
      any = true;
      if (peer->session != nullptr &&
          nghttp2_session_mem_recv(peer->session, reinterpret_cast<const uint8_t*>(buffer),
                                   static_cast<std::size_t>(n)) < 0) {
        nghttp2_session_del(peer->session);  // the front broke the protocol: the stub stops answering
        peer->session = nullptr;
      }
    }
    if (peer->session == nullptr) continue;
    for (;;) {
      // nghttp2's buffer is valid only until the next call into the session, so it is copied. New
      // bytes are fetched only once the old ones are gone, which keeps frames whole and in order
      // after a short write.
      if (peer->unsent.empty()) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(peer->session, &data);
        if (n <= 0) break;
        peer->unsent.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      const ssize_t n = ::send(peer->fd, peer->unsent.data(), peer->unsent.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      any = true;
      peer->unsent.erase(0, static_cast<std::size_t>(n));
    }
  }
  return any;
}

// Small bounds let short inputs reach them. With the guards' clock frozen, the one reset per
// second is never regained: 16 early resets use up the budget and the next exceeds it. Options not
// set here keep their defaults.
FrontOptions fuzzOptions() {
  FrontOptions options;
  options.maxConcurrentStreams = 8;
  options.maxHeaderListBytes = 1024;
  options.maxHttp1BodyBytes = 2048;
  options.resetBurst = 16;
  options.resetsPerSecond = 1;
  options.maxHttp1QueuedAnswerBytes = 1024;
  return options;
}

// ---- the connection ----

FrontConnection::FrontConnection(const FrontOptions& options, UpstreamKind upstream, bool eagerClient)
    : options_(options),
      upstream_(std::make_shared<StubUpstream>(upstream)),
      guards_(options_, &frozenClock),
      links_(io_.get_executor(), guards_, down_, *this),
      down_(router_, guards_, links_, *this),
      client_(router_, guards_, options_, down_, *this),
      eager_(eagerClient),
      taking_(eagerClient) {
  std::signal(SIGPIPE, SIG_IGN);  // a stub that hung up is written to
  if (!router_.addRoute(std::string(kRoutedPrefix), upstream_)) fuzzFailure("cannot add the route");
  router_.open();
}

FrontConnection::~FrontConnection() {
  closeNow();
  // The links' handlers, cancelled, find the connection closed.
  io_.restart();
  // Runs the cancelled handlers now, while the members they may refer to still exist. The restart
  // before it is needed because an io_context that has run out of work stays stopped.
  io_.poll();
}

void FrontConnection::clientSends(std::string_view bytes) {
  // The connection reads nothing while the handler wants no bytes: the
  // client has to take its answers first.
  for (int i = 0; i < 4 && !closed_ && !stopReading_ && !client_.wantsBytes(); ++i) clientReads();
  if (closed_ || stopReading_) return;
  // With nothing left for the client to take, a handler that still refuses input could never move
  // on, so this is reported as a stall.
  if (!client_.wantsBytes()) fuzzFailure("the handler wants no bytes with nothing queued for the client");
  client_.onBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Output and resumed parsing go first, so that what the handler passed on reaches the links
  // before settle lets the stub respond.
  proceed();
  settle();
  // Only HTTP/1.1 answers are bounded by the queue; HTTP/2 frames by flow control.
  if (!client_.speaksHttp2()) mostQueued_ = std::max(mostQueued_, queuedForClient());
}

void FrontConnection::clientReads() {
  taking_ = true;
  // outbox_ holds the oldest bytes, so it is taken before proceed fetches newer ones behind it.
  received_ += outbox_;
  outbox_.clear();
  proceed();
  settle();
  // A client that is not eager stops taking again here, so later output collects in outbox_ until
  // its next read.
  taking_ = eager_;
}

void FrontConnection::clientCloses() {
  stopReading_ = true;
  if (client_.speaksHttp2() || (outbox_.empty() && queued_.empty())) {
    closeNow();
    return;
  }
  // If the client is not taking, the pump below closes nothing; the connection then ends during a
  // later clientReads, once the queue is empty.
  closeAfterWrite_ = true;  // an HTTP/1.1 answer is still on its way
  pumpAll();
}

void FrontConnection::closeNow() {
  if (closed_) return;
  // Set before anything is closed, so that a call coming back into this object meanwhile finds it
  // closed and does nothing.
  closed_ = true;
  links_.closeAll();
  down_.close();
}

// Output on one side can make work for the other, so both are pumped until a round writes nothing,
// for 16 rounds at most.
void FrontConnection::pumpAll() {
  for (int round = 0; round < 16 && !closed_; ++round) {
    bool wrote = pumpDown();
    // The compound assignment runs the links' pump even when pumpDown has already written; a
    // short-circuiting or would skip it.
    wrote |= links_.pump();
    if (!wrote) break;
  }
}

// Only queues: the bytes move at the next pumpDown, which puts them into outbox_ before it asks
// the session for frames.
void FrontConnection::sendRaw(std::string_view bytes) {
  if (closed_) return;
  queued_ += bytes;
}

void FrontConnection::endAfterWrite() {
  stopReading_ = true;
  closeAfterWrite_ = true;
}

// Refills outbox_ whenever it is empty and hands it to the client while the client is taking.
// Returns whether the client took anything; a session that fails to give its frames closes the
// connection.
bool FrontConnection::pumpDown() {
  if (closed_) return false;
  bool wrote = false;
  for (;;) {
    if (outbox_.empty()) {
      outbox_.swap(queued_);
      queued_.clear();
      if (!down_.takeFrames(outbox_)) {
        closeNow();
        return false;
      }
      if (outbox_.empty()) break;
    }
    if (!taking_) return wrote;  // the client's socket is full
    received_ += outbox_;
    outbox_.clear();
    wrote = true;
  }
  // Reached only when neither queued bytes nor session frames remain, so closing here cuts off no
  // output.
  if (closeAfterWrite_ || down_.finished()) closeNow();
  return wrote;
}

// Freed output space can let the handler go on with input it had put aside, and that can produce
// more output, hence the alternation. Reaching 1024 rounds counts as an endless loop and fails the
// run.
void FrontConnection::proceed() {
  for (int i = 0; i < 1024; ++i) {
    pumpAll();
    if (closed_ || !client_.resume()) return;
  }
  fuzzFailure("the handler goes on resuming without end");
}

void FrontConnection::settle() {
  // Unlike proceed, running out of rounds here is no failure; whatever is left waits for the next
  // step.
  for (int i = 0; i < 64; ++i) {
    const bool drained = upstream_->drain();
    io_.restart();
    const std::size_t ran = io_.poll();
    // Both must be idle in the same round: bytes from the stub make handlers ready, and handlers
    // write bytes for the stub.
    if (!drained && ran == 0) return;
  }
}

// ---- what the session holds ----

void checkHeldMemory(const detail::DownstreamSession& session, const FrontOptions& options, bool allWritten) {
  const auto& calls = detail::DownstreamSessionProbe::calls(session);
  std::size_t requestBody = 0;
  std::size_t responseBody = 0;
  std::size_t openOnClient = 0;
  std::size_t holdingHeaders = 0;
  std::size_t heldHeaders = 0;
  for (const auto& [id, call] : calls) {
    const std::string where = "stream " + std::to_string(id);
    // A call can stay in the map after its client stream has closed; it then no longer counts
    // against the stream limit, though what it holds is still measured.
    if (!call->clientClosed) ++openOnClient;
    const std::size_t headers = fieldBytes(call->request.headers);
    if (headers > 0) ++holdingHeaders;
    heldHeaders += headers;
    if (headers > options.maxHeaderListBytes) {
      fuzzFailure("request headers held beyond the header-list bound", where + ": " + std::to_string(headers));
    }
    const std::size_t trailers = fieldBytes(call->request.trailers);
    if (trailers > options.maxHeaderListBytes) {
      fuzzFailure("request trailers held beyond the header-list bound", where + ": " + std::to_string(trailers));
    }
    // An upgrade's body came over HTTP/1.1, outside HTTP/2 flow control, so it has its own bound
    // and is left out of the window sum.
    if (call->upgraded) {
      if (call->request.body.size() > options.maxHttp1BodyBytes) {
        fuzzFailure("an upgrade request's body held beyond its bound", where);
      }
    } else {
      requestBody += call->request.body.size();
    }
    responseBody += call->response.body.size();
    if (fieldBytes(call->response.headers) + fieldBytes(call->response.trailers) > options.maxHeaderListBytes) {
      fuzzFailure("response fields held beyond the header-list bound", where);
    }
    if (call->localBody.size() > 64) fuzzFailure("a local answer's body larger than any the front gives", where);
  }
  // The sum is checked, not each stream, because all streams share the connection's window: eight
  // streams may hold 65535 bytes together, not each.
  if (requestBody > kWindow) {
    fuzzFailure("request data held beyond the connection's window", std::to_string(requestBody));
  }
  if (responseBody > kWindow) {
    fuzzFailure("response data held beyond the upstream's window", std::to_string(responseBody));
  }
  if (openOnClient > options.maxConcurrentStreams) {
    fuzzFailure("more calls open than the streams a client may open", std::to_string(openOnClient));
  }
  // Header blocks come one at a time, and a request's headers are let go as
  // soon as it is dispatched or answered, or its stream closed: once what
  // the front had to say is written (a stream nghttp2 refuses midway through
  // its header block is closed when its RST_STREAM is), one request at most
  // holds them; until then each open stream may.
  if (allWritten && holdingHeaders > 1) {
    fuzzFailure("more than one request holds its header fields", std::to_string(holdingHeaders));
  }
  // This sum includes calls whose client stream has closed. With fuzzOptions the limit is 8 * 1024
  // = 8192 bytes.
  if (heldHeaders > options.maxConcurrentStreams * std::size_t{options.maxHeaderListBytes}) {
    fuzzFailure("request headers held beyond one header list per stream", std::to_string(heldHeaders));
  }
}

}  // namespace corvane::http2_front::fuzzing
