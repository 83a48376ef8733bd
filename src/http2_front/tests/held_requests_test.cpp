// The bounds on what unfinished calls make the front and the upstream hold:
// request bytes counted from the first, by client address and in all, and
// the reset of a request that stops arriving. Bounds are set small through
// the options; what is checked is what the clients see on the wire and what
// the front counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_peers.h"
#include "testing/loopback.h"

namespace corvane::http2_front::testing {
namespace {

using std::chrono::milliseconds;
namespace reconfigpb = corvane::reconfig::v1;

// A connection from `source`, an address of the loopback network.
std::unique_ptr<RawClient> clientFrom(uint16_t port, const std::string& source) {
  auto client = std::make_unique<RawClient>(corvane::testing::connectToLoopback(port, {.source = source}));
  startHttp2(*client);
  return client;
}

// The first `bytes` of a gRPC message that announces itself as `announced`
// bytes long: it stays unfinished.
std::string partialMessage(uint32_t announced, std::size_t bytes) {
  std::string message(1, '\0');
  putUint32(message, announced);
  message.resize(bytes, 'x');
  return message;
}

// Opens a Noop call on `stream` and sends the first `bytes` of a message that never ends.
void openUnfinishedCall(RawClient& client, HpackEncoder& encoder, uint32_t stream, std::size_t bytes) {
  client.send(headersFrame(stream, encoder.encode(grpcRequestHeaders(kNoopPath)), false) +
              dataFrame(stream, partialMessage(1 << 20, bytes), false));
}

// The frames that arrive until the front has answered two PINGs, the second
// sent once the first is answered: everything the front had to say about
// what was sent before them (nghttp2 sends a PING's answer before the other
// frames it has queued, so one PING is not enough).
std::vector<Frame> framesUntilPingAck(RawClient& client) {
  std::vector<Frame> frames;
  for (int ping = 0; ping < 2; ++ping) {
    client.send(pingFrame("pingpong"));
    for (;;) {
      std::optional<Frame> f = client.readFrame();
      if (!f) {
        ADD_FAILURE() << "the connection ended before the PING was answered";
        return frames;
      }
      if (f->type == NGHTTP2_PING && (f->flags & NGHTTP2_FLAG_ACK) != 0) break;
      frames.push_back(std::move(*f));
    }
  }
  return frames;
}

std::map<uint32_t, uint32_t> resetsAmong(const std::vector<Frame>& frames) {
  std::map<uint32_t, uint32_t> resets;
  for (const Frame& f : frames) {
    if (f.type == NGHTTP2_RST_STREAM) resets[f.stream] = readUint32(f.payload, 0);
  }
  return resets;
}

grpc::Status noop(FrontUnderTest& front) {
  auto stub = reconfigpb::Reconfig::NewStub(front.channel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  reconfigpb::NoopResponse response;
  return stub->Noop(&context, reconfigpb::NoopRequest(), &response);
}

TEST(HeldRequestsTest, ACallOverItsAddresssBoundIsResetWhileOtherAddressesAreServed) {
  RecordedStats stats;
  FrontOptions options;
  options.stats = &stats;
  options.requestBytesReservedPerCall = 10;
  options.maxReservedRequestBytesPerAddress = 100;
  options.maxHeldRequestBytesPerAddress = 1000;
  FrontUnderTest front(options);
  HpackEncoder first, second, other;

  // 600 bytes of one call from 127.0.0.2: 10 in its share, 590 counted.
  auto held = clientFrom(front.port(), "127.0.0.2");
  openUnfinishedCall(*held, first, 1, 600);
  EXPECT_THAT(resetsAmong(framesUntilPingAck(*held)), ::testing::IsEmpty());

  // The same again on another connection from that address: 1,180 counted.
  auto over = clientFrom(front.port(), "127.0.0.2");
  openUnfinishedCall(*over, second, 1, 600);
  EXPECT_THAT(resetsAmong(framesUntilPingAck(*over)),
              ::testing::ElementsAre(::testing::Pair(1u, uint32_t{NGHTTP2_ENHANCE_YOUR_CALM})));

  // Another address holds as much, and small calls from a third pass.
  auto elsewhere = clientFrom(front.port(), "127.0.0.3");
  openUnfinishedCall(*elsewhere, other, 1, 600);
  EXPECT_THAT(resetsAmong(framesUntilPingAck(*elsewhere)), ::testing::IsEmpty());
  const grpc::Status status = noop(front);
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();

  // The address gets its bytes back when the call holding them ends.
  held.reset();
  bool served = false;
  for (uint32_t stream = 3; stream < 200 && !served; stream += 2) {
    openUnfinishedCall(*over, second, stream, 600);
    served = !resetsAmong(framesUntilPingAck(*over)).contains(stream);
    if (!served) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(served) << "the bytes of the closed connection's call were not given back";

  const std::map<std::string, uint64_t> refusals = stats.refused();
  EXPECT_THAT(refusals, ::testing::Contains(::testing::Pair("request_bytes", 0u)));
  EXPECT_THAT(refusals, ::testing::Contains(::testing::Key("request_bytes_per_address")));
  EXPECT_THAT(refusals, ::testing::Not(::testing::Contains(::testing::Pair("request_bytes_per_address", 0u))));
}

TEST(HeldRequestsTest, StreamsBeyondAnAddresssUnfinishedRequestsAreRefusedBeforeTheyReachAHandler) {
  RecordedStats stats;
  FrontOptions options;
  options.stats = &stats;
  options.maxUnfinishedRequestsPerAddress = 3;
  FrontUnderTest front(options);
  HpackEncoder first, second;

  // Three calls from 127.0.0.2 whose messages never end, over two
  // connections: the fourth and fifth stream are refused, not reset after
  // having started.
  auto held = clientFrom(front.port(), "127.0.0.2");
  for (uint32_t stream : {1u, 3u}) openUnfinishedCall(*held, first, stream, 10);
  EXPECT_THAT(resetsAmong(framesUntilPingAck(*held)), ::testing::IsEmpty());
  auto more = clientFrom(front.port(), "127.0.0.2");
  for (uint32_t stream : {1u, 3u, 5u}) openUnfinishedCall(*more, second, stream, 10);
  EXPECT_THAT(resetsAmong(framesUntilPingAck(*more)),
              ::testing::UnorderedElementsAre(::testing::Pair(3u, uint32_t{NGHTTP2_REFUSED_STREAM}),
                                              ::testing::Pair(5u, uint32_t{NGHTTP2_REFUSED_STREAM})));

  // Other addresses are served meanwhile.
  const grpc::Status status = noop(front);
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();

  // A call cancelled gives its place back, and so does a request that
  // ends: a Noop sent whole in the freed place is answered, after which one
  // more unfinished call fits.
  held->send(rstStreamFrame(3, NGHTTP2_CANCEL));
  std::string message(1, '\0');
  putUint32(message, 0);
  bool answered = false;
  for (uint32_t stream = 5; stream < 200 && !answered; stream += 2) {
    held->send(headersFrame(stream, first.encode(grpcRequestHeaders(kNoopPath)), false) +
               dataFrame(stream, message, true));
    for (;;) {
      const std::optional<Frame> f = held->readFrame();
      ASSERT_TRUE(f) << "the connection ended";
      if (f->type == NGHTTP2_RST_STREAM && f->stream == stream) break;  // the place not yet given back
      answered = f->type == NGHTTP2_HEADERS && f->stream == stream && (f->flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (answered) break;
    }
    if (!answered) std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(answered) << "the cancelled call's place was not given back";
  openUnfinishedCall(*more, second, 7, 10);
  EXPECT_THAT(resetsAmong(framesUntilPingAck(*more)), ::testing::IsEmpty())
      << "the answered Noop's place was not given back";

  EXPECT_EQ(front.service().seen().size(), 2u) << "the two Noops, and no refused stream, ran";
  EXPECT_THAT(stats.refused(), ::testing::Contains(::testing::Pair("unfinished_requests_per_address", 2u)));
}

TEST(HeldRequestsTest, ARequestThatStopsArrivingIsResetAndOneThatKeepsComingIsNot) {
  RecordedStats stats;
  FrontOptions options;
  options.stats = &stats;
  options.requestProgressTimeout = milliseconds(300);
  FrontUnderTest front(options);
  RawClient client(front.port());
  startHttp2(client);
  HpackEncoder encoder;
  HpackDecoder decoder;

  const auto start = std::chrono::steady_clock::now();
  openUnfinishedCall(client, encoder, 1, 10);  // stalls
  // A Noop whose message (an unknown field of 8 bytes) comes a byte every
  // 100 ms for a second: three times the time-out in all.
  std::string message(1, '\0');
  putUint32(message, 10);
  message += "\x0a\x08xxxxxxxx";
  client.send(headersFrame(3, encoder.encode(grpcRequestHeaders(kNoopPath)), false));
  for (std::size_t i = 0; i + 1 < message.size(); ++i) {
    client.send(dataFrame(3, message.substr(i, 1), false));
    std::this_thread::sleep_for(milliseconds(100));
  }
  client.send(dataFrame(3, message.substr(message.size() - 1), true));

  std::optional<uint32_t> stalledReset;
  std::optional<std::chrono::steady_clock::duration> stalledAfter;
  std::optional<uint32_t> trickledReset;
  bool trickledAnswered = false;
  while (!trickledAnswered && !trickledReset) {
    const std::optional<Frame> f = client.readFrame();
    ASSERT_TRUE(f) << "the connection ended";
    if (f->type == NGHTTP2_RST_STREAM && f->stream == 1) {
      stalledReset = readUint32(f->payload, 0);
      stalledAfter = std::chrono::steady_clock::now() - start;
    }
    if (f->type == NGHTTP2_RST_STREAM && f->stream == 3) trickledReset = readUint32(f->payload, 0);
    if (f->type == NGHTTP2_HEADERS && f->stream == 3 && (f->flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      trickledAnswered = true;
    }
  }
  EXPECT_EQ(stalledReset, std::optional<uint32_t>(NGHTTP2_CANCEL));
  ASSERT_TRUE(stalledAfter);
  EXPECT_GE(*stalledAfter, milliseconds(300));
  EXPECT_FALSE(trickledReset) << "reset with " << *trickledReset;
  EXPECT_TRUE(trickledAnswered);
  EXPECT_THAT(framesUntilPingAck(client), ::testing::Not(::testing::Contains(::testing::Field(
                                              &Frame::type, uint8_t{NGHTTP2_GOAWAY}))));
  EXPECT_THAT(stats.refused(), ::testing::Contains(::testing::Pair("request_stalled", 1u)));
  EXPECT_EQ(front.service().seen().size(), 1u) << "the trickled Noop, and only it, ran";
}

}  // namespace
}  // namespace corvane::http2_front::testing
