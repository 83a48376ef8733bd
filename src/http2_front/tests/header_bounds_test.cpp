// What header blocks can make the front hold and decode, and resets the
// front sends for streams a client broke: raw HTTP/2 against a front with a
// real gRPC server behind it.
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "http2_front/tests/test_peers.h"
#include "testing/process_status.h"

namespace corvane::http2_front::testing {
namespace {

using ::testing::IsEmpty;

TEST(HeaderBoundsTest, AHeaderListAtTheBoundReachesGrpcAndOneByteMoreDoesNot) {
  FrontUnderTest front;
  const std::size_t cap = FrontOptions().maxHeaderListBytes;
  const struct {
    std::size_t size;
    std::string status;
    std::string grpcStatus;
  } cases[] = {{cap, "200", "0"}, {cap + 1, "431", "<none>"}};
  for (const auto& c : cases) {
    RawClient client(front.port());
    startHttp2(client);
    HpackEncoder encoder;
    HpackDecoder decoder;
    const HeaderList headers = paddedTo(kNoopPath, c.size);
    ASSERT_EQ(headerListSize(headers), c.size);
    client.send(headersFrame(1, encoder.encode(headers), false) + dataFrame(1, std::string(5, '\0'), true));
    const StreamAnswer answer = readAnswer(client, decoder, 1);
    EXPECT_EQ(valueOf(answer.headers, ":status"), c.status) << c.size;
    EXPECT_EQ(valueOf(answer.trailers, "grpc-status"), c.grpcStatus) << c.size;
  }
  EXPECT_EQ(front.service().seen().size(), 1u);
}

// HPACK lets a client repeat a large field for a byte each: header lists
// that decode to far more than was sent, on streams the client never closes.
TEST(HeaderBoundsTest, HeaderListsOfStreamsAnsweredHereAreNotHeld) {
  FrontUnderTest front;
  const long before = corvane::testing::processStatus(::getpid(), "VmRSS").value_or(0);
  // One 3,000-byte field in the dynamic table, referred to by one byte per
  // repeat: each stream's block is a few dozen bytes on the wire and about
  // 60 KiB decoded, over the header-list bound (431) and within what a block
  // may decode to. The same block serves every stream of a connection: each
  // use inserts the field afresh at the same index.
  HeaderList headers = grpcRequestHeaders("/other");
  for (int i = 0; i < 20; ++i) headers.emplace_back("x-fill", std::string(3000, 'f'));
  ASSERT_GT(headerListSize(headers), FrontOptions().maxHeaderListBytes);
  ASSERT_LE(headerListSize(headers), FrontOptions().maxDecodedHeaderBlockBytes);
  constexpr int kConnections = 16;
  constexpr int kStreams = 200;
  std::vector<std::unique_ptr<RawClient>> clients;
  std::size_t sent = 0;
  for (int connection = 0; connection < kConnections; ++connection) {
    auto client = std::make_unique<RawClient>(front.port());
    startHttp2(*client);
    HpackEncoder encoder;
    const std::string block = encoder.encode(headers);
    std::string batch;
    for (uint32_t stream = 0; stream < kStreams; ++stream) {
      // No END_STREAM: the streams stay open, as an attacker leaves them.
      batch += headersFrame(1 + 2 * stream, block, false);
    }
    sent += batch.size();
    client->send(batch);
    clients.push_back(std::move(client));
  }
  // Every stream is answered (431) while it stays open.
  for (auto& client : clients) {
    HpackDecoder decoder;
    int answered = 0;
    while (answered < kStreams) {
      const std::optional<Frame> f = client->readFrame();
      ASSERT_TRUE(f) << "answers so far: " << answered;
      if (f->type != NGHTTP2_HEADERS) continue;
      ASSERT_EQ(valueOf(decoder.decode(f->payload), ":status"), "431") << f->stream;
      ++answered;
    }
  }
  const long grown = corvane::testing::processStatus(::getpid(), "VmRSS").value_or(0) - before;
  // 3,200 header lists of about 60 KiB each: 190 MiB if they were held, on
  // top of what 3,200 open streams cost without them (about 80 MiB in a
  // sanitizer build, whatever the size of the lists).
  EXPECT_LT(grown, 128 * 1024) << "resident memory grew by " << grown << " KiB after " << sent << " bytes sent";
  EXPECT_THAT(front.service().seen(), IsEmpty());
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Blocks that decode to megabytes from a few kilobytes: even with no field
// kept, decoding and checking every field of them kept the front's threads
// busy. The first block past what a block may decode to ends its connection.
TEST(HeaderBoundsTest, AHeaderBlockThatDecodesToFarMoreThanTheBoundEndsTheConnection) {
  FrontUnderTest front;
  HeaderList headers = grpcRequestHeaders("/other");
  for (int i = 0; i < 20000; ++i) headers.emplace_back("x-fill", std::string(3000, 'f'));  // 60 MB decoded
  // A new connection's HPACK context is empty: one block serves them all.
  const std::string block = HpackEncoder().encode(headers);
  constexpr int kConnections = 20;  // 1.2 GB decoded in all, if the front went on
  const double cpuBefore = cpuSeconds();
  for (int connection = 0; connection < kConnections; ++connection) {
    RawClient client(front.port());
    startHttp2(client);
    client.send(headersFrame(1, block, false));
    std::vector<Frame> goAways;
    while (const std::optional<Frame> f = client.readFrame()) {
      if (f->type == NGHTTP2_GOAWAY) goAways.push_back(*f);
      ASSERT_NE(f->type, NGHTTP2_HEADERS) << "no stream is answered";
    }
    ASSERT_EQ(goAways.size(), 1u);
    EXPECT_EQ(readUint32(goAways[0].payload, 4), static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  }
  const double spent = cpuSeconds() - cpuBefore;
  std::printf("%d connections, each with a block of 60 MB decoded: %.2f s of CPU\n", kConnections, spent);
  EXPECT_LT(spent, 2.0);
  EXPECT_THAT(front.service().seen(), IsEmpty());
}

TEST(HeaderBoundsTest, StreamsTheClientBreaksSpendTheResetBudget) {
  FrontOptions options;
  options.resetBurst = 20;
  options.resetsPerSecond = 0;  // no tokens come back: the bound is exact
  FrontUnderTest front(options);
  const struct {
    uint32_t broken;
    bool goaway;
  } cases[] = {{20, false}, {21, true}};
  for (const auto& c : cases) {
    RawClient client(front.port());
    startHttp2(client);
    HpackEncoder encoder;
    std::string batch;
    // A window update that takes a stream's window past 2^31-1: nghttp2
    // resets the stream with FLOW_CONTROL_ERROR.
    for (uint32_t i = 0; i < c.broken; ++i) {
      batch += headersFrame(1 + 2 * i, encoder.encode(grpcRequestHeaders("/other")), false);
      batch += windowUpdateFrame(1 + 2 * i, 0x7FFFFFFF);
    }
    client.send(batch);
    // Control frames go out before resets: read until every stream is reset
    // or the connection ends.
    uint32_t resets = 0;
    std::optional<Frame> goaway;
    while (resets < c.broken && !goaway) {
      const std::optional<Frame> f = client.readFrame();
      ASSERT_TRUE(f) << "resets so far: " << resets;
      if (f->type == NGHTTP2_RST_STREAM) {
        EXPECT_EQ(readUint32(f->payload, 0), static_cast<uint32_t>(NGHTTP2_FLOW_CONTROL_ERROR));
        ++resets;
      } else if (f->type == NGHTTP2_GOAWAY) {
        goaway = f;
      }
    }
    if (!c.goaway) {
      EXPECT_FALSE(goaway) << c.broken;
      client.send(pingFrame("12345678"));
      std::optional<Frame> f;
      while ((f = client.readFrame()) && f->type != NGHTTP2_PING && f->type != NGHTTP2_GOAWAY) {
      }
      ASSERT_TRUE(f);
      EXPECT_EQ(f->type, NGHTTP2_PING) << "the connection goes on after " << c.broken << " broken streams";
      continue;
    }
    while (!goaway) {
      const std::optional<Frame> f = client.readFrame();
      ASSERT_TRUE(f) << "no GOAWAY after " << c.broken << " broken streams";
      if (f->type == NGHTTP2_GOAWAY) goaway = f;
    }
    EXPECT_EQ(readUint32(goaway->payload, 4), static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  }
}

}  // namespace
}  // namespace corvane::http2_front::testing
