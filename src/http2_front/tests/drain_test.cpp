// Http2Server::drain seen from the wire: calls in flight finish, new work is
// turned away, and connections close once they have nothing left.
#include <grpcpp/client_context.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "http2_front/tests/test_peers.h"

namespace corvane::http2_front::testing {
namespace {

namespace reconfigpb = corvane::reconfig::v1;

constexpr std::chrono::seconds kAmpleDrain(30);

// Whether the peer has closed the connection: a read finds its end, not
// merely nothing to read yet.
bool peerClosed(RawClient& client) {
  char byte = 0;
  return ::recv(client.fd(), &byte, 1, MSG_DONTWAIT) == 0;
}

// Makes a Noop call to the gRPC server directly, without the front: with
// holdUntilConcurrent(2), it lets a held Noop call answer.
grpc::Status noopBehindTheFront(FrontUnderTest& front) {
  auto stub = reconfigpb::Reconfig::NewStub(front.grpcServer().InProcessChannel(grpc::ChannelArguments()));
  grpc::ClientContext context;
  reconfigpb::NoopRequest request;
  reconfigpb::NoopResponse response;
  return stub->Noop(&context, request, &response);
}

void sendNoop(RawClient& client, HpackEncoder& encoder, uint32_t stream) {
  client.send(headersFrame(stream, encoder.encode(grpcRequestHeaders(kNoopPath)), false));
  client.send(dataFrame(stream, kEmptyGrpcMessage, true));
}

// Reads frames up to the first GOAWAY, which it gives; fails the test when a
// frame of `stream` comes first.
std::optional<GoAway> goAwayBefore(RawClient& client, uint32_t stream) {
  while (std::optional<Frame> f = client.readFrame()) {
    EXPECT_NE(f->stream, stream) << "a frame of type " << int(f->type) << " before the GOAWAY";
    if (f->type == NGHTTP2_GOAWAY) return goAways({*f}).front();
  }
  return std::nullopt;
}

// Reads frames up to the acknowledgement of the PING `opaque`; fails the
// test when a frame of another stream than 0 comes first.
void readUntilPingAck(RawClient& client, std::string_view opaque) {
  while (std::optional<Frame> f = client.readFrame()) {
    EXPECT_EQ(f->stream, 0u) << "a frame of type " << int(f->type) << " before the PING acknowledgement";
    if (f->type == NGHTTP2_PING && (f->flags & NGHTTP2_FLAG_ACK) != 0 && f->payload == opaque) return;
  }
  ADD_FAILURE() << "the connection ended before the PING was acknowledged";
}

// The answer on `stream` among `frames`, each header block decoded in order.
StreamAnswer answerAmong(const std::vector<Frame>& frames, HpackDecoder& decoder, uint32_t stream) {
  StreamAnswer answer;
  bool trailers = false;
  for (const Frame& f : frames) {
    if (f.type == NGHTTP2_HEADERS) {
      EXPECT_NE(f.flags & NGHTTP2_FLAG_END_HEADERS, 0) << "the front's header blocks fit one frame";
      HeaderList decoded = decoder.decode(f.payload);
      if (f.stream != stream) continue;
      (trailers ? answer.trailers : answer.headers) = std::move(decoded);
      trailers = true;
    } else if (f.type == NGHTTP2_DATA && f.stream == stream) {
      answer.body += f.payload;
    } else if (f.type == NGHTTP2_RST_STREAM && f.stream == stream) {
      answer.resetCode = readUint32(f.payload, 0);
    }
  }
  return answer;
}

// An HTTP/2 connection whose stream 1 is answered and whose stream 3, a Noop
// call, is held in the gRPC server until the test lets it answer.
struct CallInFlight {
  explicit CallInFlight(FrontUnderTest& front) : client(front.port()) {
    startHttp2(client);
    sendNoop(client, encoder, 1);
    const StreamAnswer first = readAnswer(client, decoder, 1);
    EXPECT_EQ(valueOf(first.trailers, "grpc-status"), "0");
    front.service().holdUntilConcurrent(2);
    sendNoop(client, encoder, 3);
    EXPECT_TRUE(eventually([&] { return front.service().seen().size() == 2; })) << "stream 3 reached the service";
  }

  RawClient client;
  HpackEncoder encoder;
  HpackDecoder decoder;
};

TEST(DrainTest, ACallInFlightIsAnsweredAfterGoAwayAndTheConnectionThenCloses) {
  FrontUnderTest front;
  CallInFlight call(front);
  std::future<std::size_t> drained = std::async(std::launch::async, [&] { return front.front().drain(kAmpleDrain); });

  EXPECT_EQ(goAwayBefore(call.client, 3), (GoAway{3, NGHTTP2_NO_ERROR}));
  // A stream opened after the GOAWAY: read by the front (the PING after it
  // is acknowledged) but not served.
  sendNoop(call.client, call.encoder, 5);
  call.client.send(pingFrame("drain-05"));
  readUntilPingAck(call.client, "drain-05");

  EXPECT_TRUE(noopBehindTheFront(front).ok());
  const std::vector<Frame> rest = framesToEnd(call.client);
  EXPECT_TRUE(peerClosed(call.client));
  for (const Frame& f : rest) EXPECT_EQ(f.stream, 3u) << "a frame of type " << int(f.type) << " not of stream 3";
  const StreamAnswer answer = answerAmong(rest, call.decoder, 3);
  EXPECT_EQ(valueOf(answer.headers, ":status"), "200");
  EXPECT_EQ(valueOf(answer.headers, "content-type"), "application/grpc");
  EXPECT_EQ(answer.body, kEmptyGrpcMessage);
  EXPECT_EQ(valueOf(answer.trailers, "grpc-status"), "0");
  EXPECT_FALSE(answer.resetCode);

  EXPECT_EQ(drained.get(), 0u);
  // Streams 1 and 3 through the front and the call that released stream 3; not stream 5.
  EXPECT_EQ(front.service().seen().size(), 3u);
  EXPECT_TRUE(front.serveErrors().empty());
}

TEST(DrainTest, NewConnectionsAreRefusedOnceDrainBegins) {
  FrontUnderTest front;
  CallInFlight call(front);
  std::future<std::size_t> drained = std::async(std::launch::async, [&] { return front.front().drain(kAmpleDrain); });
  ASSERT_EQ(goAwayBefore(call.client, 3), (GoAway{3, NGHTTP2_NO_ERROR}));  // drain is under way

  try {
    RawClient late(front.port());
    ADD_FAILURE() << "a connection was accepted while draining";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "connect to 127.0.0.1:" + std::to_string(front.port()) + ": Connection refused");
  }

  EXPECT_TRUE(noopBehindTheFront(front).ok());
  const StreamAnswer answer = readAnswer(call.client, call.decoder, 3);
  EXPECT_EQ(valueOf(answer.trailers, "grpc-status"), "0");
  EXPECT_EQ(drained.get(), 0u);
}

TEST(DrainTest, IdleConnectionsAreClosedAtOnce) {
  FrontUnderTest front;
  // A connection that has said nothing yet, and one still sending its
  // preface. Accepted in turn, so accepted (and known to the server) before
  // the connections below are served.
  RawClient silent(front.port());
  RawClient detecting(front.port());
  detecting.send(kPreface.substr(0, 10));
  // HTTP/1.1 between requests.
  RawClient http1(front.port());
  http1.send("GET /other HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: *\r\nContent-Length: 19\r\n\r\n404 page not found\n";
  EXPECT_EQ(withoutDate(http1.readBytes(notFound.size() + 28)), notFound);
  // HTTP/2 with no stream open, its one call answered.
  RawClient http2(front.port());
  startHttp2(http2);
  HpackEncoder encoder;
  HpackDecoder decoder;
  sendNoop(http2, encoder, 1);
  EXPECT_EQ(valueOf(readAnswer(http2, decoder, 1).trailers, "grpc-status"), "0");

  EXPECT_EQ(front.front().drain(kAmpleDrain), 0u);

  EXPECT_EQ(http1.readToEnd(), "");
  EXPECT_TRUE(peerClosed(http1));
  const std::vector<Frame> frames = framesToEnd(http2);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(goAways(frames), std::vector<GoAway>{(GoAway{1, NGHTTP2_NO_ERROR})});
  EXPECT_TRUE(peerClosed(http2));
  EXPECT_EQ(silent.readToEnd(), "");
  EXPECT_TRUE(peerClosed(silent));
  EXPECT_EQ(detecting.readToEnd(), "");
  EXPECT_TRUE(peerClosed(detecting));
}

TEST(DrainTest, AnHttp1RequestInProgressIsAnsweredThenTheConnectionCloses) {
  FrontUnderTest front;
  RawClient client(front.port());
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: *\r\nContent-Length: 19\r\n\r\n404 page not found\n";
  // One write: the front reads the second request's beginning with the first
  // request, so once the first is answered the second is in progress.
  client.send("GET /other HTTP/1.1\r\nHost: a\r\n\r\nGET /other HTTP/1.1\r\nHost: a\r\n");
  EXPECT_EQ(withoutDate(client.readBytes(notFound.size() + 28)), notFound);
  std::future<std::size_t> drained = std::async(std::launch::async, [&] { return front.front().drain(kAmpleDrain); });
  // Drain has begun once new connections are refused.
  EXPECT_TRUE(eventually([&] {
    try {
      RawClient probe(front.port());
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  client.send("\r\n");
  EXPECT_EQ(withoutDate(client.readToEnd()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Date: *\r\nContent-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n");
  EXPECT_TRUE(peerClosed(client));
  EXPECT_EQ(drained.get(), 0u);
}

TEST(DrainTest, GivesTheConnectionsLeftWhenACallOutlastsTheTimeout) {
  FrontUnderTest front;
  CallInFlight call(front);
  EXPECT_EQ(front.front().drain(std::chrono::milliseconds(200)), 1u);
  // The connection goes on finishing: the call is answered, then it closes.
  EXPECT_EQ(goAwayBefore(call.client, 3), (GoAway{3, NGHTTP2_NO_ERROR}));
  EXPECT_TRUE(noopBehindTheFront(front).ok());
  const StreamAnswer answer = readAnswer(call.client, call.decoder, 3);
  EXPECT_EQ(valueOf(answer.trailers, "grpc-status"), "0");
  EXPECT_EQ(framesToEnd(call.client).size(), 0u);
  EXPECT_TRUE(peerClosed(call.client));
  EXPECT_EQ(front.front().drain(kAmpleDrain), 0u);
}

}  // namespace
}  // namespace corvane::http2_front::testing
