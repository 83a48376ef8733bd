// The front seen from the wire: HTTP/1.1 and HTTP/2 written by hand, to reach
// the cases real clients avoid (abuse, flow control) and to see exact bytes.
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "http2_front/tests/test_peers.h"

namespace corvane::http2_front::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t kDefaultWindow = 65535;
// ---- HTTP/1.1 ----

TEST(RawHttp1Test, KeepAliveRequestsGet404AndRoutedOnes400) {
  FrontUnderTest front;
  RawClient client(front.port());
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: *\r\nContent-Length: 19\r\n\r\n404 page not found\n";
  const std::string refused =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: *\r\nContent-Length: 21\r\n\r\ngRPC requires HTTP/2\n";
  const struct {
    std::string request;
    std::string response;
  } cases[] = {
      {"GET /other HTTP/1.1\r\nHost: a\r\n\r\n", notFound},
      {"POST /grpc.reflection.v1.ServerReflection/ServerReflectionInfo HTTP/1.1\r\nHost: a\r\n"
       "Content-Type: application/grpc\r\nContent-Length: 5\r\n\r\n" +
           kEmptyGrpcMessage,
       notFound},
      {"POST /corvane.reconfig.v1.Reconfig/Noop HTTP/1.1\r\nHost: a\r\nContent-Type: application/grpc\r\n"
       "Content-Length: 5\r\n\r\n" +
           kEmptyGrpcMessage,
       refused},
      {"GET /grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", refused},
      {"GET http://a/corvane.reconfig.v1.ReconfigX/Noop HTTP/1.1\r\nHost: a\r\n\r\n", refused},
  };
  for (const auto& c : cases) {  // one after the other on the same connection
    client.send(c.request);
    // The real Date field is 28 bytes longer than "Date: *".
    EXPECT_EQ(withoutDate(client.readBytes(c.response.size() + 28)), c.response) << c.request;
  }
  client.send("HEAD /other HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(withoutDate(client.readToEnd()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Date: *\r\nContent-Length: 19\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(front.service().seen(), IsEmpty());
}

TEST(RawHttp1Test, UnreadableRequestsGetAnAnswerAndTheConnectionCloses) {
  FrontUnderTest front;
  const std::size_t cap = FrontOptions().maxHeaderListBytes;
  // A request whose header block (request line to the blank line) has `size`
  // bytes, in fields of up to 60000 bytes.
  const auto ofHeaderSize = [](std::size_t size) {
    std::string request = "GET /other HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
    const std::size_t fieldBytes = size - 2 - request.size();  // "X-Fill: " value "\r\n" each
    const std::size_t fields = (fieldBytes + 60009) / 60010;
    const std::size_t values = fieldBytes - 10 * fields;
    for (std::size_t i = 0; i < fields; ++i) {
      request += "X-Fill: " + std::string(values / fields + (i < values % fields ? 1 : 0), 'f') + "\r\n";
    }
    return request + "\r\n";
  };
  ASSERT_EQ(ofHeaderSize(cap).size(), cap);
  ASSERT_EQ(ofHeaderSize(cap + 1).size(), cap + 1);
  const std::string headerTooLarge =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  const std::string badRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request";
  const struct {
    std::string name;
    std::string request;
    std::string response;
  } cases[] = {
      {"header block of the cap", ofHeaderSize(cap),
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Date: *\r\nContent-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n"},
      {"header block over the cap", ofHeaderSize(cap + 1), headerTooLarge},
      {"one field larger than 64 KiB",
       "GET /other HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(70000, 'f') + "\r\n\r\n", headerTooLarge},
      {"body over the cap",
       "POST /other HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(FrontOptions().maxHttp1BodyBytes + 1) +
           "\r\n\r\nxyz",
       "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n413 Request Entity Too Large"},
      {"not HTTP", "hello there\r\n\r\n", badRequest},
      {"upgrade with settings that are not base64url",
       "GET /other HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
       "HTTP2-Settings: AAMAAABk*\r\n\r\n",
       badRequest},
      {"upgrade with settings of a broken length",
       "GET /other HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
       "HTTP2-Settings: AAMAAABkAA\r\n\r\n",
       badRequest},
  };
  for (const auto& c : cases) {
    RawClient client(front.port());
    client.send(c.request);
    EXPECT_EQ(withoutDate(client.readToEnd()), c.response) << c.name;
  }
}

// ---- HTTP/2 guards ----

// Response headers aside, a gRPC Noop sent by hand gets this.
void expectNoopAnswered(RawClient& client, HpackDecoder& decoder, uint32_t stream) {
  const StreamAnswer answer = readAnswer(client, decoder, stream);
  EXPECT_EQ(valueOf(answer.headers, ":status"), "200");
  EXPECT_EQ(valueOf(answer.headers, "content-type"), "application/grpc");
  EXPECT_EQ(answer.body, kEmptyGrpcMessage);
  EXPECT_EQ(valueOf(answer.trailers, "grpc-status"), "0");
  EXPECT_FALSE(answer.resetCode);
}

TEST(Http2GuardsTest, StreamsBeyondTheConcurrencyCapAreRefused) {
  FrontUnderTest front;
  const uint32_t cap = FrontOptions().maxConcurrentStreams;
  const uint32_t beyond = 1 + 2 * cap;  // the stream opened while `cap` others are open
  const struct {
    bool acknowledged;  // whether the client acknowledged the front's SETTINGS first
    uint8_t frameType;
    uint32_t stream;  // of the RST_STREAM, or the last stream id of the GOAWAY
    uint32_t code;
  } cases[] = {
      // The limit is not in force yet: nghttp2 refuses the stream.
      {false, NGHTTP2_RST_STREAM, beyond, NGHTTP2_REFUSED_STREAM},
      // The client ignores a limit it has acknowledged: nghttp2 ends the
      // connection (RFC 9113 asks for a stream error; this is harsher).
      {true, NGHTTP2_GOAWAY, beyond - 2, NGHTTP2_PROTOCOL_ERROR},
  };
  for (const auto& c : cases) {
    RawClient client(front.port());
    startHttp2(client);
    if (c.acknowledged) {
      const std::optional<Frame> settings = client.readFrame();
      ASSERT_TRUE(settings && settings->type == NGHTTP2_SETTINGS);
      client.send(settingsAck());
    }
    HpackEncoder encoder;
    HpackDecoder decoder;
    std::string batch;
    for (uint32_t id = 1; id <= beyond; id += 2) {
      batch += headersFrame(id, encoder.encode(grpcRequestHeaders(kNoopPath)), false);
    }
    client.send(batch);

    std::optional<Frame> refusal;
    while (std::optional<Frame> f = client.readFrame()) {
      if (f->type == NGHTTP2_RST_STREAM || f->type == NGHTTP2_GOAWAY) {
        refusal = f;
        break;
      }
    }
    ASSERT_TRUE(refusal) << c.acknowledged;
    EXPECT_EQ(refusal->type, c.frameType) << c.acknowledged;
    if (refusal->type == NGHTTP2_RST_STREAM) {
      EXPECT_EQ(refusal->stream, c.stream);
      EXPECT_EQ(readUint32(refusal->payload, 0), c.code);
      // The streams within the cap are still served.
      client.send(dataFrame(1, kEmptyGrpcMessage, true));
      expectNoopAnswered(client, decoder, 1);
    } else {
      EXPECT_EQ(readUint32(refusal->payload, 0), c.stream);
      EXPECT_EQ(readUint32(refusal->payload, 4), c.code);
      EXPECT_EQ(client.readToEnd(), "") << "the connection ends after the GOAWAY";
    }
  }
}

// RST_STREAM frames of `stream` that arrive before the answer to a PING.
std::vector<uint32_t> resetsBeforePing(RawClient& client, uint32_t stream) {
  client.send(pingFrame("resets??"));
  std::vector<uint32_t> codes;
  while (std::optional<Frame> f = client.readFrame()) {
    if (f->type == NGHTTP2_PING && (f->flags & NGHTTP2_FLAG_ACK)) break;
    if (f->type == NGHTTP2_RST_STREAM && f->stream == stream) codes.push_back(readUint32(f->payload, 0));
  }
  return codes;
}

TEST(Http2GuardsTest, AnAnswerCompleteBeforeItsRequestEndsStopsTheRequestOnlyWhenTheUpstreamDid) {
  FrontUnderTest front;
  const struct {
    std::string path;
    std::string body;  // sent without END_STREAM
    std::string grpcStatus;
    std::vector<uint32_t> resets;
  } cases[] = {
      // Answered here: the client may finish its request; its data is dropped.
      {"/other", "abc", "<none>", {}},
      // Answered at once by the gRPC server (an unknown service), which then
      // resets its stream: the client is stopped once it has the answer.
      {"/corvane.reconfig.v1.ReconfigX/Noop", std::string("\x00\x00\x00\x00\x09", 5), "12", {NGHTTP2_NO_ERROR}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient client(front.port());
    startHttp2(client);
    HpackEncoder encoder;
    HpackDecoder decoder;
    client.send(headersFrame(1, encoder.encode(grpcRequestHeaders(c.path)), false));
    client.send(dataFrame(1, c.body, false));
    const StreamAnswer answer = readAnswer(client, decoder, 1);
    EXPECT_FALSE(answer.resetCode) << c.path;
    const std::string status = valueOf(answer.trailers, "grpc-status");
    EXPECT_EQ(status == "<none>" ? valueOf(answer.headers, "grpc-status") : status, c.grpcStatus) << c.path;
    EXPECT_EQ(resetsBeforePing(client, 1), c.resets) << c.path;
    if (c.resets.empty()) {  // the request may still end normally
      client.send(dataFrame(1, "def", true));
      EXPECT_EQ(resetsBeforePing(client, 1), std::vector<uint32_t>{}) << c.path;
    }
  }
}

// A header list of exactly `size` decoded bytes whose HPACK block stays small:
// one large field, indexed once and then repeated.
HeaderList headersOfListSize(std::string_view path, std::size_t size) {
  HeaderList headers{{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", std::string(path)}};
  // nghttp2's encoder indexes a field only up to 3/4 of its 4096-byte table.
  const std::pair<std::string, std::string> fill{"x-fill", std::string(3000, 'f')};
  const std::size_t fillSize = fill.first.size() + fill.second.size() + 32;
  const std::size_t padBase = std::string("x-pad").size() + 32;
  while (headerListSize(headers) + fillSize + padBase <= size) headers.push_back(fill);
  headers.emplace_back("x-pad", std::string(size - headerListSize(headers) - padBase, 'p'));
  return headers;
}

TEST(Http2GuardsTest, HeaderListsOverTheCapAreAnswered431AndNotPassedOn) {
  FrontUnderTest front;
  const std::size_t cap = FrontOptions().maxHeaderListBytes;
  const struct {
    std::string path;
    std::size_t size;
    std::string status;
    std::string body;
  } cases[] = {
      {"/other", cap, "404", "404 page not found\n"},
      {"/other", cap + 1, "431", "431 Request Header Fields Too Large"},
      {std::string(kNoopPath), cap + 1, "431", "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    RawClient client(front.port());
    startHttp2(client);
    HpackEncoder encoder;
    HpackDecoder decoder;
    const HeaderList headers = headersOfListSize(c.path, c.size);
    ASSERT_EQ(headerListSize(headers), c.size);
    client.send(headersFrame(1, encoder.encode(headers), true));
    const StreamAnswer answer = readAnswer(client, decoder, 1);
    EXPECT_EQ(valueOf(answer.headers, ":status"), c.status) << c.size;
    EXPECT_EQ(valueOf(answer.headers, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_THAT(front.service().seen(), IsEmpty());
}

TEST(Http2GuardsTest, RapidResetsEndTheConnectionWithEnhanceYourCalm) {
  FrontOptions options;
  options.resetBurst = 100;
  options.resetsPerSecond = 0;  // no tokens come back: the bound is exact
  FrontUnderTest front(options);
  const struct {
    uint32_t resets;
    bool goaway;
  } cases[] = {{100, false}, {101, true}};
  for (const auto& c : cases) {
    RawClient client(front.port());
    startHttp2(client);
    HpackEncoder encoder;
    std::string batch;
    for (uint32_t i = 0; i < c.resets; ++i) {
      batch += headersFrame(1 + 2 * i, encoder.encode(grpcRequestHeaders(kNoopPath)), false);
      batch += rstStreamFrame(1 + 2 * i, NGHTTP2_CANCEL);
    }
    batch += pingFrame("12345678");
    client.send(batch);
    std::optional<Frame> last;
    while (std::optional<Frame> f = client.readFrame()) {
      if (f->type == NGHTTP2_GOAWAY || (f->type == NGHTTP2_PING && (f->flags & NGHTTP2_FLAG_ACK))) {
        last = f;
        break;
      }
    }
    ASSERT_TRUE(last) << c.resets;
    if (!c.goaway) {
      EXPECT_EQ(last->type, NGHTTP2_PING) << c.resets;
      continue;
    }
    ASSERT_EQ(last->type, NGHTTP2_GOAWAY) << c.resets;
    EXPECT_EQ(readUint32(last->payload, 0), 1 + 2 * (c.resets - 1)) << "last stream id";
    EXPECT_EQ(readUint32(last->payload, 4), static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_EQ(client.readToEnd(), "") << "the front closes the connection after the GOAWAY";
  }
}

// ---- flow control end to end ----

// An upstream whose connections the test holds: nothing is read or written
// on them unless the test does.
class HeldUpstream final : public Upstream {
 public:
  Result<int> connect() override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      return Error::local("socketpair failed");
    }
    std::lock_guard lock(mutex_);
    held_.push_back(fds[1]);
    cv_.notify_all();
    return fds[0];
  }
  std::string http1Refusal() const override { return "held\n"; }

  // The upstream end of the first connection the front made.
  int waitForConnection() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !held_.empty(); });
    if (held_.empty()) throw std::runtime_error("the front made no upstream connection");
    const int fd = held_.front();
    held_.erase(held_.begin());
    return fd;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> held_;
};

struct HeldFront {
  HeldFront() {
    EXPECT_TRUE(router->addRoute("/held", upstream));
    router->open();
    Result<Listener> listener = Listener::listen("127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error().message());
    auto started = Http2Server::start(std::move(listener).value(), router, nullptr);
    if (!started) throw std::runtime_error(started.error().message());
    front = std::move(started).value();
  }
  std::shared_ptr<HeldUpstream> upstream = std::make_shared<HeldUpstream>();
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::unique_ptr<Http2Server> front;
};

// Sends DATA on `stream` while the peer's flow-control windows allow, and
// gives the total sent once the peer grants no more. A grant is awaited over
// two PING round trips: the front writes what it has to say before it answers
// the second PING.
std::size_t sendWhileAllowed(RawClient& peer, uint32_t stream) {
  int64_t streamWindow = kDefaultWindow;
  int64_t connectionWindow = kDefaultWindow;
  std::size_t sent = 0;
  for (;;) {
    while (streamWindow > 0 && connectionWindow > 0) {
      const auto n = static_cast<std::size_t>(std::min<int64_t>({16384, streamWindow, connectionWindow}));
      peer.send(dataFrame(stream, std::string(n, 'x'), false));
      streamWindow -= static_cast<int64_t>(n);
      connectionWindow -= static_cast<int64_t>(n);
      sent += n;
    }
    bool granted = false;
    for (const std::string opaque : {"round--1", "round--2"}) {
      peer.send(pingFrame(opaque));
      while (std::optional<Frame> f = peer.readFrame()) {
        if (f->type == NGHTTP2_PING && (f->flags & NGHTTP2_FLAG_ACK) && f->payload == opaque) break;
        if (f->type == NGHTTP2_WINDOW_UPDATE) {
          granted = true;
          (f->stream == 0 ? connectionWindow : streamWindow) += readUint32(f->payload, 0) & 0x7fffffffu;
        }
        if (f->type == NGHTTP2_SETTINGS && (f->flags & NGHTTP2_FLAG_ACK) == 0) peer.send(settingsAck());
      }
    }
    if (!granted || streamWindow <= 0 || connectionWindow <= 0) return sent;
  }
}

// DATA bytes of `stream` among the frames that have arrived so far.
std::size_t dataArrived(RawClient& reader, uint32_t stream) {
  const std::string available = reader.readAvailable();
  std::size_t total = 0;
  std::size_t at = 0;
  while (at + 9 <= available.size()) {
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(available[at])) << 16) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(available[at + 1])) << 8) |
                               static_cast<std::size_t>(static_cast<unsigned char>(available[at + 2]));
    if (available[at + 3] == NGHTTP2_DATA && (readUint32(available, at + 5) & 0x7fffffffu) == stream) total += length;
    at += 9 + length;
  }
  if (at != available.size()) throw std::runtime_error("a frame arrived in part");
  return total;
}

TEST(FlowControlTest, TheClientCannotSendFasterThanTheUpstreamTakes) {
  HeldFront held;
  RawClient client(held.front->port());
  startHttp2(client);
  HpackEncoder encoder;
  client.send(headersFrame(1, encoder.encode(grpcRequestHeaders("/held/Call")), false));
  RawClient upstream(held.upstream->waitForConnection());

  // The upstream reads nothing, so the front passes on one window of data
  // (65535 bytes) and holds at most one more: the client gets more window only
  // for what went on (nghttp2 grants in steps of at least half a window).
  const std::size_t sent = sendWhileAllowed(client, 1);
  EXPECT_GE(sent, kDefaultWindow + kDefaultWindow / 2);
  EXPECT_LE(sent, 2u * kDefaultWindow);
  ASSERT_EQ(upstream.readBytes(24), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(dataArrived(upstream, 1), kDefaultWindow);
}

TEST(FlowControlTest, TheUpstreamCannotSendFasterThanTheClientTakes) {
  HeldFront held;
  RawClient client(held.front->port());
  startHttp2(client);
  HpackEncoder clientEncoder;
  client.send(headersFrame(1, clientEncoder.encode(grpcRequestHeaders("/held/Call")), true));
  RawClient upstream(held.upstream->waitForConnection());
  ASSERT_EQ(upstream.readBytes(24), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  HpackEncoder upstreamEncoder;
  upstream.send(settingsFrame());
  upstream.send(headersFrame(1, upstreamEncoder.encode({{":status", "200"}}), false));

  // The client reads nothing: the front passes on one window (65535 bytes)
  // to it and holds at most one more from the upstream.
  const std::size_t sent = sendWhileAllowed(upstream, 1);
  EXPECT_GE(sent, kDefaultWindow + kDefaultWindow / 2);
  EXPECT_LE(sent, 2u * kDefaultWindow);
  EXPECT_EQ(dataArrived(client, 1), kDefaultWindow);
}

// ---- serving ----

TEST(ServingTest, RequestsThatArriveBeforeTheRoutesWaitForThem) {
  FrontUnderTest front(FrontOptions(), /*openRouter=*/false);
  RawClient client(front.port());  // completes in the listen backlog
  startHttp2(client);
  HpackEncoder encoder;
  HpackDecoder decoder;
  client.send(headersFrame(1, encoder.encode(grpcRequestHeaders(kNoopPath)), false));
  client.send(dataFrame(1, kEmptyGrpcMessage, true));
  EXPECT_EQ(client.readAvailable(), "");
  front.router().open();
  expectNoopAnswered(client, decoder, 1);
}

TEST(ServingTest, CloseStopsAcceptingAndLeavesAcceptedConnectionsServed) {
  FrontUnderTest front;
  RawClient early(front.port());
  startHttp2(early);
  HpackEncoder encoder;
  HpackDecoder decoder;
  early.send(headersFrame(1, encoder.encode(grpcRequestHeaders(kNoopPath)), false));
  early.send(dataFrame(1, kEmptyGrpcMessage, true));
  expectNoopAnswered(early, decoder, 1);

  front.front().close();
  try {
    RawClient late(front.port());
    ADD_FAILURE() << "a connection was accepted after close()";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "connect to 127.0.0.1:" + std::to_string(front.port()) + ": Connection refused");
  }

  early.send(headersFrame(3, encoder.encode(grpcRequestHeaders(kNoopPath)), false));
  early.send(dataFrame(3, kEmptyGrpcMessage, true));
  expectNoopAnswered(early, decoder, 3);
  EXPECT_THAT(front.serveErrors(), IsEmpty()) << "close() is an orderly end";
}

TEST(ServingTest, AFailingListenerEndsServingWithAnError) {
  FrontUnderTest front;
  ASSERT_EQ(::shutdown(front.listenerFd(), SHUT_RDWR), 0);
  for (int i = 0; i < 3000 && front.serveErrors().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(front.serveErrors(),
              ElementsAre("accept tcp 127.0.0.1:" + std::to_string(front.port()) + ": Invalid argument"));
}

}  // namespace
}  // namespace corvane::http2_front::testing
