/*
 * Supplies the peers for tests of the front: a recording gRPC service, a front wired to a real
 * gRPC server, counters, and a raw socket client with frame and HPACK helpers. In FrontUnderTest,
 * the router picks a loopback upstream by path, and that upstream hands a file descriptor to the
 * gRPC server. Raw tests build frames as strings, send them through RawClient and read the reply
 * with readFrame or readAnswer. An encoder or decoder belongs to one connection, as HPACK state
 * carries over from block to block.
 */
#include "http2_front/tests/test_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "grpc_reflection/reflection.h"
#include "http2_front/listener.h"
#include "http2_front/loopback_upstream.h"
#include "testing/loopback.h"

namespace corvane::http2_front::testing {

namespace reconfigpb = corvane::reconfig::v1;

// ---- RecordingReconfig ----

grpc::Status RecordingReconfig::Noop(grpc::ServerContext* context, const reconfigpb::NoopRequest*,
                                     reconfigpb::NoopResponse*) {
  Seen seen{context->deadline(), {}, context->peer()};
  for (const auto& [key, value] : context->client_metadata()) {
    // The keys and values point into memory owned by the call, so they are copied to outlive it.
    seen.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  std::unique_lock lock(mutex_);
  seen_.push_back(std::move(seen));
  // With holdFor_ at 2, the first call waits, the second raises inside_ to 2 and wakes it, and
  // both return OK. Leaving does not lower inside_, so later calls pass at once until
  // holdUntilConcurrent resets it.
  if (holdFor_ == 0) return grpc::Status::OK;
  ++inside_;
  cv_.notify_all();
  // Bounded so that a front that serialises calls fails the test instead of hanging it.
  const bool together = cv_.wait_for(lock, std::chrono::seconds(60), [this] { return inside_ >= holdFor_; });
  return together ? grpc::Status::OK : grpc::Status(grpc::StatusCode::ABORTED, "calls did not arrive together");
}

// The device id picks the behaviour: "wait-for-cancel" parks the call until it is cancelled, while
// another id fails with NOT_FOUND, echoed metadata and binary details.
grpc::Status RecordingReconfig::ReconfigureDevice(grpc::ServerContext* context,
                                                  const reconfigpb::ReconfigureDeviceRequest* request,
                                                  reconfigpb::ReconfigureDeviceResponse*) {
  if (request->device_id() == "wait-for-cancel") {
    {
      std::lock_guard lock(mutex_);
      waiting_ = true;
      cv_.notify_all();
    }
    // Polls at most 6000 times with 10 ms between, about 60 seconds, and without the lock, so that
    // other calls and the waiting test can go on.
    for (int i = 0; i < 6000 && !context->IsCancelled(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mutex_);
    // Stores what the context reports, so a loop that ran out of time does not pass for a
    // cancellation.
    cancelled_ = context->IsCancelled();
    cv_.notify_all();
    return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  }
  for (const auto& [key, value] : context->client_metadata()) {
    const std::string name(key.data(), key.size());
    if (name.starts_with("x-")) context->AddTrailingMetadata("echo-" + name, std::string(value.data(), value.size()));
  }
  // The length 7 is 4 bytes plus "abc". The literal is split because a, b and c are hex digits and
  // would otherwise be read as part of the last escape.
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "no device " + request->device_id(),
                      std::string("\x08\x05\x12\x03"
                                  "abc",
                                  7));
}

// Set this before starting the calls it should gather, as it resets the count; 0 turns holding off
// for later calls.
void RecordingReconfig::holdUntilConcurrent(int calls) {
  std::lock_guard lock(mutex_);
  holdFor_ = calls;
  inside_ = 0;
}

// Lets a test cancel only once the handler is known to be running. The handler does not clear
// waiting_, so it marks the first such call, not each one.
bool RecordingReconfig::waitForWaitingCall(std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return waiting_; });
}

bool RecordingReconfig::waitForCancellation(std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return cancelled_; });
}

std::vector<RecordingReconfig::Seen> RecordingReconfig::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// ---- FrontUnderTest ----

std::unique_ptr<grpc::Server> buildTestGrpcServer(const std::vector<grpc::Service*>& services) {
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kGrpcMessageLimit);
  builder.SetMaxSendMessageSize(kGrpcMessageLimit);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  // Takes the default of FrontOptions, not the options a test gives its front, so the two limits
  // differ when a test changes maxHeaderListBytes.
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, static_cast<int>(FrontOptions().maxHeaderListBytes));
  for (grpc::Service* service : services) builder.RegisterService(service);
  grpc_reflection::addReflection(builder);
  // No listening port is added here; connections arrive as descriptors. BuildAndStart reports
  // failure by returning null.
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) throw std::runtime_error("cannot build the gRPC server");
  return server;
}

// Builds from back to front: gRPC server, upstream, routes, listener, then the front that takes
// over the listener. With openRouter false the routes are in place but match nothing until the
// router is opened.
FrontUnderTest::FrontUnderTest(FrontOptions options, bool openRouter, const GrpcServerBuild& build)
    : router_(std::make_shared<Router>()) {
  grpc_ = build({&service_});
  grpc::Server* server = grpc_.get();
  auto upstream = std::make_shared<LoopbackUpstream>([server](int fd) { grpc::AddInsecureChannelFromFd(server, fd); },
                                                     std::string(kGrpcRequiresHttp2));
  if (!router_->addRoute("/corvane.reconfig.v1.Reconfig", upstream) ||
      !router_->addRoute(std::string(kReflectionV1alphaPath), upstream)) {
    throw std::runtime_error("cannot add the routes");
  }
  if (openRouter) router_->open();
  // Port 0 lets the kernel pick a free port, so tests can run side by side.
  Result<Listener> listener = Listener::listen("127.0.0.1", 0);
  if (!listener) throw std::runtime_error(listener.error().message());
  listenerFd_ = listener->fd();
  Result<std::unique_ptr<Http2Server>> front = Http2Server::start(
      std::move(listener).value(), router_,
      [this](const Error& error) {
        std::lock_guard lock(mutex_);
        serveErrors_.push_back(error.message());
      },
      options);
  if (!front) throw std::runtime_error(front.error().message());
  front_ = std::move(front).value();
}

FrontUnderTest::~FrontUnderTest() {
  // The front goes first, as its upstream holds a raw pointer to the gRPC server. A shutdown
  // deadline of now cancels calls still running instead of waiting for them.
  front_.reset();
  grpc_->Shutdown(std::chrono::system_clock::now());
}

std::shared_ptr<grpc::Channel> FrontUnderTest::channel() const {
  grpc::ChannelArguments args;
  // Lifts the client's default limit of 4 MB, so that the test's own channel does not reject a
  // large reply.
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), args);
}

std::vector<std::string> FrontUnderTest::serveErrors() const {
  std::lock_guard lock(mutex_);
  return serveErrors_;
}

// ---- RecordedStats ----

void RecordedStats::add(uint64_t& counter) {
  std::lock_guard lock(mutex_);
  ++counter;
}

void RecordedStats::closedByGuard(std::string_view guard) {
  std::lock_guard lock(mutex_);
  ++closed_[std::string(guard)];
}

void RecordedStats::refusedByGuard(std::string_view guard) {
  std::lock_guard lock(mutex_);
  ++refused_[std::string(guard)];
}

// Seeds counts of 0, so guards that have not fired still show up in closed() and refused().
// try_emplace leaves an existing count alone, so a guard may fire before this call.
void RecordedStats::guardsKnown(const std::vector<std::string_view>& closing,
                                const std::vector<std::string_view>& refusing) {
  std::lock_guard lock(mutex_);
  for (std::string_view guard : closing) closed_.try_emplace(std::string(guard), 0);
  for (std::string_view guard : refusing) refused_.try_emplace(std::string(guard), 0);
}

std::map<std::string, uint64_t> RecordedStats::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::map<std::string, uint64_t> RecordedStats::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

// ---- frames ----

std::string settingsAck() { return frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""); }

// END_STREAM goes on the first frame and END_HEADERS on the last. A block of 40000 bytes becomes
// HEADERS with 16384, then CONTINUATION with 16384 and with 7232.
std::string headersFrame(uint32_t stream, std::string_view block, bool endStream) {
  // Split into HEADERS and CONTINUATION frames of at most 16384 bytes.
  constexpr std::size_t kMax = 16384;
  std::string out;
  std::size_t at = 0;
  bool first = true;
  // Runs at least once, so an empty block still gives a HEADERS frame.
  do {
    const std::string_view piece = block.substr(at, kMax);
    at += piece.size();
    const bool last = at >= block.size();
    uint8_t flags = last ? NGHTTP2_FLAG_END_HEADERS : NGHTTP2_FLAG_NONE;
    if (first && endStream) flags |= NGHTTP2_FLAG_END_STREAM;
    out += frame(first ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream, piece);
    first = false;
  } while (at < block.size());
  return out;
}

// Does not split its input, so data above the peer's frame size limit gives a frame the peer may
// reject.
std::string dataFrame(uint32_t stream, std::string_view data, bool endStream) {
  return frame(NGHTTP2_DATA, endStream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream, data);
}

std::string rstStreamFrame(uint32_t stream, uint32_t code) {
  std::string payload;
  putUint32(payload, code);
  return frame(NGHTTP2_RST_STREAM, NGHTTP2_FLAG_NONE, stream, payload);
}

std::string pingFrame(std::string_view opaque) { return frame(NGHTTP2_PING, NGHTTP2_FLAG_NONE, 0, opaque); }

std::string windowUpdateFrame(uint32_t stream, uint32_t increment) {
  std::string payload;
  putUint32(payload, increment);
  return frame(NGHTTP2_WINDOW_UPDATE, NGHTTP2_FLAG_NONE, stream, payload);
}


// Follows the HTTP/2 rule for header list size, which adds 32 bytes to each field: ":method" with
// "POST" counts 7 + 4 + 32 = 43.
std::size_t headerListSize(const HeaderList& headers) {
  std::size_t size = 0;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 32;
  return size;
}

HeaderList grpcRequestHeaders(std::string_view path) {
  return {{":method", "POST"},
          {":scheme", "http"},
          {":authority", "front.test"},
          {":path", std::string(path)},
          {"content-type", "application/grpc"},
          {"te", "trailers"}};
}

HpackEncoder::HpackEncoder() { nghttp2_hd_deflate_new(&deflater_, 4096); }
HpackEncoder::~HpackEncoder() { nghttp2_hd_deflate_del(deflater_); }

// Each call may change the dynamic table, so blocks must be sent in the order they were encoded.
std::string HpackEncoder::encode(const HeaderList& headers) {
  std::vector<nghttp2_nv> nv;
  for (const auto& [name, value] : headers) {
    // nghttp2 wants non-const pointers. They point into headers, which therefore has to stay alive
    // until the deflate call returns.
    nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                            NGHTTP2_NV_FLAG_NONE});
  }
  std::string out(nghttp2_hd_deflate_bound(deflater_, nv.data(), nv.size()), '\0');
  const ssize_t n =
      nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(), nv.data(), nv.size());
  if (n < 0) throw std::runtime_error("HPACK encoding failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

HpackDecoder::HpackDecoder() { nghttp2_hd_inflate_new(&inflater_); }
HpackDecoder::~HpackDecoder() { nghttp2_hd_inflate_del(inflater_); }

// Takes one complete block, already joined from its frames, since the final argument 1 to the
// inflater marks the input as the last. Blocks must come in the order received.
HeaderList HpackDecoder::decode(std::string_view block) {
  HeaderList out;
  auto* in = reinterpret_cast<const uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
    if (used < 0) throw std::runtime_error("HPACK decoding failed");
    in += used;
    left -= static_cast<std::size_t>(used);
    // A call emits at most one field, so the loop runs until FINAL.
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                       std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      // nghttp2 requires this before the inflater can take the next block.
      nghttp2_hd_inflate_end_headers(inflater_);
      break;
    }
    if (used == 0 && left == 0) break;
  }
  return out;
}

// ---- RawClient ----

RawClient::RawClient(uint16_t port) {
  fd_ = corvane::testing::connectToLoopback(port);
  // After 30 silent seconds recv fails, so a front that never answers cannot hang a test.
  timeval timeout{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Takes ownership of the descriptor. It is made blocking because fill() treats EAGAIN as the end,
// so an idle nonblocking socket would look closed.
RawClient::RawClient(int connectedFd) : fd_(connectedFd) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  timeval timeout{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

RawClient::~RawClient() { ::close(fd_); }

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would kill
    // the test process. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// False stands for a closed connection, a timeout or an error alike; callers cannot tell them
// apart.
bool RawClient::fill() {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Cuts exactly one frame from the buffer and keeps the bytes after it for the next read. On
// nullopt a partial frame stays in buffer_.
std::optional<Frame> RawClient::readFrame() {
  while (buffer_.size() < 9) {
    if (!fill()) return std::nullopt;
  }
  // The length is 3 bytes, high byte first: 00 01 02 gives 258. Without the unsigned casts, a byte
  // above 0x7f could be sign-extended.
  const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(buffer_[0])) << 16) |
                             (static_cast<std::size_t>(static_cast<unsigned char>(buffer_[1])) << 8) |
                             static_cast<std::size_t>(static_cast<unsigned char>(buffer_[2]));
  while (buffer_.size() < 9 + length) {
    if (!fill()) return std::nullopt;
  }
  Frame f;
  f.type = static_cast<uint8_t>(buffer_[3]);
  f.flags = static_cast<uint8_t>(buffer_[4]);
  // The top bit is reserved in HTTP/2 and is to be ignored.
  f.stream = readUint32(buffer_, 5) & 0x7fffffffu;
  f.payload = buffer_.substr(9, length);
  buffer_.erase(0, 9 + length);
  return f;
}

// Returns fewer than n bytes if the connection ends or times out first.
std::string RawClient::readBytes(std::size_t n) {
  while (buffer_.size() < n) {
    if (!fill()) break;
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, out.size());
  return out;
}

std::string RawClient::readToEnd() {
  while (fill()) {
  }
  return std::exchange(buffer_, {});
}

// Takes what has already arrived without waiting; an empty result does not tell an idle connection
// from a closed one.
std::string RawClient::readAvailable() {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return std::exchange(buffer_, {});
}

// Does not wait for the server's SETTINGS or acknowledge them; a test that needs this sends
// settingsAck() itself.
void startHttp2(RawClient& client) {
  client.send(kPreface);
  client.send(settingsFrame());
}

// Drops frames of other streams, so answers to parallel streams cannot be collected by one call
// after another if they interleave. It sends no WINDOW_UPDATE, so a body larger than the
// flow-control window would stall.
StreamAnswer readAnswer(RawClient& client, HpackDecoder& decoder, uint32_t stream) {
  StreamAnswer answer;
  std::string block;
  bool blockEndsStream = false;
  bool trailers = false;
  while (std::optional<Frame> f = client.readFrame()) {
    if (f->type == NGHTTP2_HEADERS || f->type == NGHTTP2_CONTINUATION) {
      // Every header block is decoded to keep the HPACK context in step.
      if (f->type == NGHTTP2_HEADERS) blockEndsStream = (f->flags & NGHTTP2_FLAG_END_STREAM) != 0;
      block += f->payload;
      if ((f->flags & NGHTTP2_FLAG_END_HEADERS) == 0) continue;
      HeaderList decoded = decoder.decode(block);
      block.clear();
      if (f->stream != stream) continue;
      // The first block on the stream counts as headers and a later one as trailers. A gRPC reply
      // made of a single block therefore lands in headers.
      if (trailers) {
        answer.trailers = std::move(decoded);
      } else {
        answer.headers = std::move(decoded);
        trailers = true;
      }
      // END_STREAM sits on HEADERS even when CONTINUATION frames follow, so the saved flag is
      // acted on only once the block is complete.
      if (blockEndsStream) return answer;
      continue;
    }
    if (f->stream != stream) continue;
    if (f->type == NGHTTP2_DATA) {
      answer.body += f->payload;
      if (f->flags & NGHTTP2_FLAG_END_STREAM) return answer;
    } else if (f->type == NGHTTP2_RST_STREAM) {
      answer.resetCode = readUint32(f->payload, 0);
      return answer;
    }
  }
  throw std::runtime_error("the connection ended before stream " + std::to_string(stream) + " did");
}

std::string valueOf(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "<none>";
}

// Pads so that headerListSize of the result is exactly size. For "/a" the base is 279 and the
// empty x-pad field 37, so a size of 1000 needs 684 bytes of padding. The size must be at least
// 316 there, as the subtraction is unsigned.
HeaderList paddedTo(std::string_view path, std::size_t size) {
  HeaderList headers = grpcRequestHeaders(path);
  const std::size_t padBase = std::string("x-pad").size() + 32;
  headers.emplace_back("x-pad", std::string(size - headerListSize(headers) - padBase, 'p'));
  return headers;
}

// If the front keeps the connection open, this returns only after the receive timeout.
std::vector<Frame> framesToEnd(RawClient& client) {
  std::vector<Frame> frames;
  while (std::optional<Frame> f = client.readFrame()) frames.push_back(std::move(*f));
  return frames;
}

std::ostream& operator<<(std::ostream& out, const GoAway& g) {
  return out << "GOAWAY(last stream " << g.lastStream << ", code " << g.code << ")";
}

std::vector<GoAway> goAways(const std::vector<Frame>& frames) {
  std::vector<GoAway> found;
  for (const Frame& f : frames) {
    // The payload holds the last stream id, then the error code at offset 4; debug data after that
    // is ignored.
    if (f.type == NGHTTP2_GOAWAY) found.push_back({readUint32(f.payload, 0) & 0x7fffffffu, readUint32(f.payload, 4)});
  }
  return found;
}

// Lets whole responses be compared as strings. A date in another format is left in place, so the
// comparison still catches it.
std::string withoutDate(const std::string& response) {
  static const std::regex date("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(response, date, "Date: *\r\n");
}

// Sends copies of request without reading replies until most bytes are out, nothing is accepted
// for patience, or the connection fails. The result counts bytes the kernel took, which can exceed
// what the front has read.
std::size_t pipelineUntilRefused(int fd, const std::string& request, std::size_t most,
                                 std::chrono::milliseconds patience) {
  // Needs a non-empty request, or the batch would never fill.
  std::string batch;
  while (batch.size() < 64 * 1024) batch += request;
  std::size_t sent = 0;
  auto progress = std::chrono::steady_clock::now();
  while (sent < most && std::chrono::steady_clock::now() - progress < patience) {
    // Resumes mid-request after a partial send, so the stream stays an unbroken run of requests:
    // with a batch of 65600 and 70000 sent, it goes on at 4400.
    const std::size_t at = sent % batch.size();
    const ssize_t n = ::send(fd, batch.data() + at, std::min(batch.size() - at, most - sent),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      progress = std::chrono::steady_clock::now();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      break;  // the front closed the connection
    }
  }
  return sent;
}

// Asks done before looking at the clock, so it is tried at least once even with a limit of zero.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvane::http2_front::testing
