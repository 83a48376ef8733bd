// What header blocks can make the front hold and decode, and resets the
// front sends for streams a client broke: raw HTTP/2 against a front with a
// real gRPC server behind it.
#include <gmock/gmock.h>
#include <unistd.h>

#include "http2_front/tests/test_peers.h"
#include "testing/process_status.h"

namespace corvane::http2_front::testing {
namespace {

using ::testing::IsEmpty;

// Headers for `path` padded to a header list of exactly `size` bytes.
HeaderList paddedTo(std::string_view path, std::size_t size) {
  HeaderList headers = grpcRequestHeaders(path);
  const std::size_t padBase = std::string("x-pad").size() + 32;
  headers.emplace_back("x-pad", std::string(size - headerListSize(headers) - padBase, 'p'));
  return headers;
}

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
  // repeat: each stream's block is about 3 KB on the wire and about 1 MiB
  // decoded, far over the bound. The same block serves every stream of a
  // connection: each use inserts the field afresh at the same index.
  HeaderList headers = grpcRequestHeaders("/other");
  for (int i = 0; i < 330; ++i) headers.emplace_back("x-fill", std::string(3000, 'f'));
  std::vector<std::unique_ptr<RawClient>> clients;
  std::size_t sent = 0;
  for (int connection = 0; connection < 4; ++connection) {
    auto client = std::make_unique<RawClient>(front.port());
    startHttp2(*client);
    HpackEncoder encoder;
    const std::string block = encoder.encode(headers);
    std::string batch;
    for (uint32_t stream = 0; stream < 200; ++stream) {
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
    while (answered < 200) {
      const std::optional<Frame> f = client->readFrame();
      ASSERT_TRUE(f) << "answers so far: " << answered;
      if (f->type != NGHTTP2_HEADERS) continue;
      ASSERT_EQ(valueOf(decoder.decode(f->payload), ":status"), "431") << f->stream;
      ++answered;
    }
  }
  const long grown = corvane::testing::processStatus(::getpid(), "VmRSS").value_or(0) - before;
  // 800 header lists of about 1 MiB each: 800 MiB if they were held.
  EXPECT_LT(grown, 64 * 1024) << "resident memory grew by " << grown << " KiB after " << sent << " bytes sent";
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
