// Resets the front sends spend the connection's reset budget whatever their
// cause, so that a client cannot have streams started and cancelled for
// free by provoking them; and a stream refused before it is routed never
// reaches the upstream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_peers.h"

namespace corvane::http2_front::testing {
namespace {

struct Seen {
  std::size_t resets = 0;
  std::vector<GoAway> goAways;
  bool closed = false;
};

// Reads until the front answers a PING or closes the connection.
void readUntilPingAckOrEnd(RawClient& client, Seen& seen) {
  client.send(pingFrame("resets??"));
  while (std::optional<Frame> f = client.readFrame()) {
    if (f->type == NGHTTP2_PING && (f->flags & NGHTTP2_FLAG_ACK) != 0) return;
    if (f->type == NGHTTP2_RST_STREAM) ++seen.resets;
    if (f->type == NGHTTP2_GOAWAY) {
      const std::vector<GoAway> g = goAways({*f});
      seen.goAways.insert(seen.goAways.end(), g.begin(), g.end());
    }
  }
  seen.closed = true;
}

// Noop calls whose message is whole and whose trailers are over the
// header-list bound, each call written at once, ten calls a round: every
// one is reset (INTERNAL_ERROR) by the front, and those resets spend the
// budget until the connection ends with GOAWAY ENHANCE_YOUR_CALM. Written
// at once, the front resets each call before its request has gone upstream,
// so the handler runs for hardly any.
TEST(OwnResetsTest, ResetsForOversizedTrailersEndTheConnectionWithinTheBudget) {
  FrontOptions options;
  options.maxHeaderListBytes = 1024;
  options.resetBurst = 100;
  options.resetsPerSecond = 0;
  FrontUnderTest front(options);
  RawClient client(front.port());
  startHttp2(client);
  HpackEncoder encoder;
  const HeaderList trailers{{"x-pad", std::string(2000, 'p')}};

  Seen seen;
  uint32_t calls = 0;
  while (!seen.closed && calls < 4 * options.resetBurst) {
    std::string round;
    for (int i = 0; i < 10; ++i, ++calls) {
      const uint32_t stream = 2 * calls + 1;
      // One encoding after the other, in the order of the frames: the
      // encoder's table must follow what the front decodes.
      round += headersFrame(stream, encoder.encode(grpcRequestHeaders(kNoopPath)), false);
      round += dataFrame(stream, kEmptyGrpcMessage, false);
      round += headersFrame(stream, encoder.encode(trailers), true);
    }
    try {
      client.send(round);
    } catch (const std::runtime_error&) {
      break;  // the front has closed the connection
    }
    readUntilPingAckOrEnd(client, seen);
  }
  if (!seen.closed) {
    const std::vector<GoAway> rest = goAways(framesToEnd(client));
    seen.goAways.insert(seen.goAways.end(), rest.begin(), rest.end());
  }
  ASSERT_EQ(seen.goAways.size(), 1u) << calls << " calls sent, " << seen.resets << " reset";
  EXPECT_EQ(seen.goAways.front().code, uint32_t{NGHTTP2_ENHANCE_YOUR_CALM});
  EXPECT_LE(seen.goAways.front().lastStream, 2 * (options.resetBurst + 10) + 1) << "the budget, and a round";
  EXPECT_LE(seen.resets, options.resetBurst + 10);
  EXPECT_LE(front.service().seen().size(), 5u) << "handler runs";
}

// The client's and the front's resets spend one budget: a connection that
// has spent most of it resetting its own streams ends at the front's next
// resets.
TEST(OwnResetsTest, TheClientsResetsAndTheFrontsShareOneBudget) {
  FrontOptions options;
  options.maxHeaderListBytes = 1024;
  options.resetBurst = 10;
  options.resetsPerSecond = 0;
  FrontUnderTest front(options);
  RawClient client(front.port());
  startHttp2(client);
  HpackEncoder encoder;
  std::string bytes;
  uint32_t stream = 1;
  for (int i = 0; i < 8; ++i, stream += 2) {
    bytes += headersFrame(stream, encoder.encode(grpcRequestHeaders(kNoopPath)), false) +
             rstStreamFrame(stream, NGHTTP2_CANCEL);
  }
  for (int i = 0; i < 5; ++i, stream += 2) {
    bytes += headersFrame(stream, encoder.encode(grpcRequestHeaders(kNoopPath)), false);
    bytes += headersFrame(stream, encoder.encode({{"x-pad", std::string(2000, 'p')}}), true);
  }
  client.send(bytes);
  const std::vector<GoAway> g = goAways(framesToEnd(client));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g.front().code, uint32_t{NGHTTP2_ENHANCE_YOUR_CALM});
}

}  // namespace
}  // namespace corvane::http2_front::testing
