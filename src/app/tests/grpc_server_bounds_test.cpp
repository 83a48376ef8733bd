// What clients of the front can make the gRPC server behind it hold, the
// server built as the application builds it, probe by probe: each test does what would exhaust the process without the bound,
// reads the process's own figures from /proc while the probe's calls are
// open, and checks what a legitimate call gets meanwhile.
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"
#include "app/grpc_server.h"
#include "http2_front/tests/test_peers.h"
#include "testing/process_status.h"

// Tests here read the process's RSS as what the server holds. Under
// AddressSanitizer, freed memory stays resident in its quarantine (256 MiB
// by default), so a server that passes many bytes through and frees them
// would look as if it held them all: this test binary keeps no quarantine.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace corvane::app {
namespace {

using namespace corvane::http2_front::testing;  // the front under test and HTTP/2 by hand
using http2_front::FrontOptions;

// The gRPC server as the application builds it.
std::unique_ptr<grpc::Server> applicationGrpcServer(const std::vector<grpc::Service*>& services) {
  Result<std::unique_ptr<grpc::Server>> built = buildGrpcServer(services);
  if (!built) throw std::runtime_error(built.error().message());
  return std::move(built).value();
}

namespace reconfigpb = corvane::reconfig::v1;

long ownStatus(const std::string& field) { return corvane::testing::processStatus(::getpid(), field).value_or(-1); }

// A message as a gRPC message frame: not compressed, its length, its bytes.
std::string grpcMessage(const google::protobuf::MessageLite& message) {
  const std::string bytes = message.SerializeAsString();
  std::string out(5, '\0');
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((bytes.size() >> (24 - 8 * i)) & 0xff);
  return out + bytes;
}

// A Noop through the front with a 5 s deadline.
grpc::Status legitimateNoop(FrontUnderTest& front) {
  auto stub = reconfigpb::Reconfig::NewStub(front.channel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  reconfigpb::NoopResponse response;
  return stub->Noop(&context, reconfigpb::NoopRequest(), &response);
}

// An HTTP/2 connection written by hand that opens `streams` calls to `path`
// at once, each sending `message`, and then reads the header blocks the front
// sends back, by stream. With `zeroWindow` the client announces
// SETTINGS_INITIAL_WINDOW_SIZE 0 and never sends a WINDOW_UPDATE, so that no
// answer's DATA can reach it: each answer stays pending on its way.
class ProbeConnection {
 public:
  ProbeConnection(uint16_t port, bool zeroWindow) : client_(port) {
    client_.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    client_.send(zeroWindow ? settingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}) : settingsFrame());
    // The front's SETTINGS, acknowledged so that its stream limit is in force.
    const std::optional<Frame> settings = client_.readFrame();
    if (!settings || settings->type != NGHTTP2_SETTINGS) throw std::runtime_error("no SETTINGS from the front");
    client_.send(settingsAck());
  }

  void open(uint32_t streams, std::string_view path, const std::string& message, bool endStream) {
    std::string batch;
    for (uint32_t i = 0; i < streams; ++i) {
      const uint32_t id = nextStream_;
      nextStream_ += 2;
      batch += headersFrame(id, encoder_.encode(grpcRequestHeaders(path)), false);
      batch += dataFrame(id, message, endStream);
    }
    client_.send(batch);
  }

  // Reads until `count` streams have sent their first header block; false
  // when the connection ends or stays silent for 30 s first. A reset stream or
  // a GOAWAY is recorded in failures().
  bool awaitHeaders(std::size_t count) {
    return readUntil([this, count](const Frame&) { return headers_.size() >= count; });
  }

  // Reads, as awaitHeaders() does, everything the front sends before it
  // answers a PING sent now.
  bool awaitPingAnswer() {
    client_.send(pingFrame("bounds??"));
    return readUntil([](const Frame& f) { return f.type == NGHTTP2_PING && (f.flags & NGHTTP2_FLAG_ACK) != 0; });
  }

  // The first header block of each stream that sent one.
  const std::map<uint32_t, HeaderList>& headers() const { return headers_; }
  const std::vector<std::string>& failures() const { return failures_; }
  RawClient& raw() { return client_; }

 private:
  template <typename Done>
  bool readUntil(Done done) {
    std::string block;
    uint32_t blockStream = 0;
    for (;;) {
      const std::optional<Frame> f = client_.readFrame();
      if (!f) return false;
      if (f->type == NGHTTP2_HEADERS || f->type == NGHTTP2_CONTINUATION) {
        if (f->type == NGHTTP2_HEADERS) blockStream = f->stream;
        block += f->payload;
        if ((f->flags & NGHTTP2_FLAG_END_HEADERS) == 0) continue;
        HeaderList decoded = decoder_.decode(block);  // every block, to keep HPACK in step
        block.clear();
        headers_.try_emplace(blockStream, std::move(decoded));
      } else if (f->type == NGHTTP2_RST_STREAM) {
        failures_.push_back("RST_STREAM " + std::to_string(readUint32(f->payload, 0)) + " on stream " +
                            std::to_string(f->stream));
      } else if (f->type == NGHTTP2_GOAWAY) {
        failures_.push_back("GOAWAY " + std::to_string(readUint32(f->payload, 4)));
        return false;
      }
      if (done(*f)) return true;
    }
  }

  RawClient client_;
  HpackEncoder encoder_;
  HpackDecoder decoder_;
  uint32_t nextStream_ = 1;
  std::map<uint32_t, HeaderList> headers_;
  std::vector<std::string> failures_;
};

// Reflection streams whose client never takes its answers: 8 connections of
// as many streams as the front lets one connection open, each stream having
// asked for a file and left open. gRPC's synchronous API holds a thread for
// each stream for as long as its client keeps it open: 2,000 threads here,
// or, under the server's thread bound, every stream beyond the bound refused
// RESOURCE_EXHAUSTED. Reflection's callback API holds none and refuses none.
TEST(GrpcServerBoundsTest, ReflectionStreamsLeftOpenByTheirClientHoldNoThread) {
  constexpr int kConnections = 8;
  // The threads of gRPC and of the front that start with the first load,
  // whatever its size; a thread a stream would be 2,000 more.
  constexpr long kMaxNewThreads = 16;
  // 64 KiB a stream, for what the front and the server keep of a call and
  // its pending answer (under the sanitizers, which add to every allocation:
  // about 38 KiB measured); with a thread a stream it was some 190 KiB.
  constexpr long kMaxRssGrowthKiBPerStream = 64;
  const uint32_t streams = FrontOptions().maxConcurrentStreams;

  FrontUnderTest front({}, true, applicationGrpcServer);
  grpc::reflection::v1alpha::ServerReflectionRequest request;
  request.set_file_containing_symbol("corvane.store.v1.Device");
  const std::string message = grpcMessage(request);
  {
    // Whatever the server starts on its first calls of each kind is running.
    ProbeConnection warmUp(front.port(), false);
    warmUp.open(1, kReflectionV1alphaPath, message, true);
    ASSERT_TRUE(warmUp.awaitHeaders(1));
    ASSERT_TRUE(legitimateNoop(front).ok());
  }
  const long threadsBefore = ownStatus("Threads");
  const long rssBefore = ownStatus("VmRSS");

  std::vector<std::unique_ptr<ProbeConnection>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<ProbeConnection>(front.port(), true));
    connections.back()->open(streams, kReflectionV1alphaPath, message, false);
  }
  // Every stream has its answer on the way: the front passes the answer's
  // headers on, and holds its DATA for want of window.
  for (auto& connection : connections) {
    ASSERT_TRUE(connection->awaitHeaders(streams)) << ::testing::PrintToString(connection->failures());
    EXPECT_THAT(connection->failures(), ::testing::IsEmpty());
    for (const auto& [stream, headers] : connection->headers()) {
      ASSERT_EQ(valueOf(headers, ":status"), "200") << stream;
      ASSERT_EQ(valueOf(headers, "grpc-status"), "<none>") << "stream " << stream << " ended";
    }
  }
  const long threadsDuring = ownStatus("Threads");
  const long rssDuring = ownStatus("VmRSS");
  std::printf("%d reflection streams left open: threads %ld -> %ld, VmRSS %ld -> %ld KiB\n",
              kConnections * static_cast<int>(streams), threadsBefore, threadsDuring, rssBefore, rssDuring);
  EXPECT_LE(threadsDuring - threadsBefore, kMaxNewThreads);
  EXPECT_LE(rssDuring - rssBefore, kMaxRssGrowthKiBPerStream * kConnections * streams);

  const grpc::Status noop = legitimateNoop(front);
  EXPECT_TRUE(noop.ok()) << noop.error_code() << " " << noop.error_message();

  // The answers were held for want of window: opening one stream's window
  // lets its answer through.
  RawClient& first = connections.front()->raw();
  first.send(windowUpdateFrame(1, 1 << 20));
  std::string body;
  while (std::optional<Frame> f = first.readFrame()) {
    if (f->type == NGHTTP2_DATA && f->stream == 1) {
      body = f->payload;
      break;
    }
  }
  EXPECT_GT(body.size(), 5u) << "no answer on stream 1 once its window opened";
}

// Calls that hold their thread (a ReconfigureDevice that waits until it is
// cancelled) beyond the server's thread bound: each would otherwise take a
// thread of its own. Calls beyond the bound are answered RESOURCE_EXHAUSTED
// at once, legitimate ones too while the bound is reached, and the server
// serves again once the held calls end.
TEST(GrpcServerBoundsTest, CallsBeyondTheThreadBoundAreRefusedAtOnce) {
  constexpr int kBeyond = 50;
  const int held = kMaxGrpcServerThreads - 1;  // one thread keeps taking calls, to refuse them
  const int calls = held + kBeyond;
  ASSERT_LE(static_cast<uint32_t>(calls), FrontOptions().maxConcurrentStreams);

  FrontUnderTest front({}, true, applicationGrpcServer);
  ASSERT_TRUE(legitimateNoop(front).ok());
  const long threadsBefore = ownStatus("Threads");

  reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id("wait-for-cancel");
  auto connection = std::make_unique<ProbeConnection>(front.port(), false);
  connection->open(static_cast<uint32_t>(calls), "/corvane.reconfig.v1.Reconfig/ReconfigureDevice",
                   grpcMessage(request), true);
  // The refused calls answer at once with trailers only; the held ones not at all.
  ASSERT_TRUE(connection->awaitHeaders(kBeyond)) << ::testing::PrintToString(connection->failures());
  EXPECT_THAT(connection->failures(), ::testing::IsEmpty());
  for (const auto& [stream, headers] : connection->headers()) {
    EXPECT_EQ(valueOf(headers, "grpc-status"), "8") << "stream " << stream;
  }
  const long threadsDuring = ownStatus("Threads");
  std::printf("%d calls, %d refused: threads %ld -> %ld\n", calls, kBeyond, threadsBefore, threadsDuring);
  EXPECT_LE(threadsDuring - threadsBefore, kMaxGrpcServerThreads);

  const grpc::Status refused = legitimateNoop(front);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();
  // Exactly the calls beyond the bound were refused, the others are held.
  ASSERT_TRUE(connection->awaitPingAnswer());
  EXPECT_EQ(connection->headers().size(), static_cast<std::size_t>(kBeyond));

  // Closing the connection cancels the held calls, which give back their threads.
  connection.reset();
  grpc::Status noop;
  for (int attempt = 0; attempt < 50; ++attempt) {
    noop = legitimateNoop(front);
    if (noop.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(noop.ok()) << noop.error_code() << " " << noop.error_message();
  std::printf("once the held calls ended: threads %ld\n", ownStatus("Threads"));
}


// Calls that start messages of nearly the largest size and never finish
// them: gRPC opens its flow-control window to a message's announced size
// and holds what arrives until the message is whole, so without the front's
// bound on request bytes of unfinished calls, 16 such calls on one
// connection make the server hold 16 x 8 MiB here (up to 16 x 100 MiB).
// With it, the calls whose bytes would go over the bound are reset with
// ENHANCE_YOUR_CALM, the bytes passed on stay within it, and small calls
// still pass.
TEST(GrpcServerBoundsTest, UnfinishedLargeMessagesHoldNoMoreThanTheBound) {
  constexpr uint32_t kStreams = 16;  // stream ids below 256
  constexpr std::size_t kPerStream = std::size_t{8} << 20;
  constexpr std::size_t kFrame = 16384;
  FrontOptions options;
  options.maxHeldRequestBytes = std::size_t{16} << 20;
  // The sender below fills the streams in order as the connection's window
  // allows, so the last ones wait for the first ones' 8 MiB: under a
  // sanitizer that can take longer than the request progress time-out.
  options.requestProgressTimeout = std::chrono::milliseconds(0);
  FrontUnderTest front(options, true, applicationGrpcServer);
  ASSERT_TRUE(legitimateNoop(front).ok());
  const long before = ownStatus("VmRSS");

  RawClient client(front.port());
  startHttp2(client);
  HpackEncoder encoder;
  std::string open;
  const uint32_t announced = 90u << 20;
  const std::string prefix{'\0', static_cast<char>(announced >> 24), static_cast<char>((announced >> 16) & 0xff),
                           static_cast<char>((announced >> 8) & 0xff), static_cast<char>(announced & 0xff)};
  for (uint32_t i = 0; i < kStreams; ++i) {
    open += headersFrame(1 + 2 * i, encoder.encode(grpcRequestHeaders("/corvane.reconfig.v1.Reconfig/Noop")), false);
  }
  client.send(open);

  // Sends 16 KiB frames round the streams as the windows allow, reading
  // WINDOW_UPDATE and RST_STREAM frames whenever no stream may send.
  struct Stream {
    int64_t window = 65535;
    std::size_t sent = 0;
    std::optional<uint32_t> reset;
  };
  std::map<uint32_t, Stream> streams;
  for (uint32_t i = 0; i < kStreams; ++i) streams[1 + 2 * i];
  int64_t connectionWindow = 65535;
  const std::string payload(kFrame, 'x');
  const auto sending = [&](const Stream& s) { return !s.reset && s.sent < kPerStream; };
  while (std::any_of(streams.begin(), streams.end(), [&](const auto& s) { return sending(s.second); })) {
    bool sent = false;
    for (auto& [id, s] : streams) {
      const auto n = static_cast<int64_t>(std::min(kFrame, kPerStream - s.sent));
      if (!sending(s) || s.window < n || connectionWindow < n) continue;
      // The frame's header, then its payload from one buffer: the probe's own
      // allocations stay small, so that the figure below is the server's.
      const auto length = static_cast<uint32_t>(n);
      const std::string header{static_cast<char>(length >> 16), static_cast<char>((length >> 8) & 0xff),
                               static_cast<char>(length & 0xff), NGHTTP2_DATA, 0, 0, 0,
                               static_cast<char>((id >> 8) & 0xff), static_cast<char>(id & 0xff)};
      client.send(header);
      if (s.sent == 0) client.send(prefix);
      client.send(std::string_view(payload).substr(0, static_cast<std::size_t>(n) - (s.sent == 0 ? 5 : 0)));
      s.sent += n;
      s.window -= n;
      connectionWindow -= n;
      sent = true;
    }
    if (sent) continue;
    const std::optional<Frame> f = client.readFrame();
    ASSERT_TRUE(f) << "the front stopped opening windows";
    if (f->type == NGHTTP2_WINDOW_UPDATE) {
      (f->stream == 0 ? connectionWindow : streams[f->stream].window) += readUint32(f->payload, 0) & 0x7fffffff;
    } else if (f->type == NGHTTP2_RST_STREAM) {
      streams[f->stream].reset = readUint32(f->payload, 0);
    } else {
      ASSERT_NE(f->type, NGHTTP2_GOAWAY);
    }
  }

  std::size_t whole = 0;
  std::size_t passedOn = 0;
  for (const auto& [id, s] : streams) {
    if (s.reset) {
      EXPECT_EQ(*s.reset, NGHTTP2_ENHANCE_YOUR_CALM) << "stream " << id;
    } else {
      ++whole;
      passedOn += s.sent - options.requestBytesReservedPerCall;
    }
  }
  EXPECT_LE(passedOn, options.maxHeldRequestBytes);
  EXPECT_EQ(whole, options.maxHeldRequestBytes / (kPerStream - options.requestBytesReservedPerCall));
  EXPECT_TRUE(legitimateNoop(front).ok()) << "a small call while the bound is taken";
  const long grown = ownStatus("VmRSS") - before;
  std::printf("%u unfinished 90 MiB messages, %zu with 8 MiB passed on: RSS +%ld KiB\n", kStreams, whole, grown);
  EXPECT_LT(grown, 64 * 1024) << "KiB";
}

}  // namespace
}  // namespace corvane::app
