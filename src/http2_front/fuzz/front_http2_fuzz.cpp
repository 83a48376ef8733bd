// Arbitrary bytes as HTTP/2 frames from a client, after a valid connection
// preface and an empty SETTINGS frame, which the target sends first. The
// connection runs in memory (front_harness.h) with a stub upstream that
// answers 200 or not at all, so every other answer on a client stream is
// one the front gives itself.
//
// Input: two control bytes, then the client's frames.
//   byte 0, bits 0-1  the stub upstream: 0 unreachable, 1 silent, 2 hangs up, 3 answers
//           bit 2     the client reads only at the end (else after every piece)
//           bit 3     at the end, the time-out due fires (header or idle)
//   byte 1            where the frames are split (0: in one piece)
//
// What the front writes parses as HTTP/2 frames (Http2OutputCheck: the
// front's SETTINGS first, valid lengths, types, flags and stream ids, header
// blocks that decode, answers with :status 200 (the stub's) or 400, 404 or
// 431 (the front's own) and bodies as long as their content-length, nothing on a stream after it ended,
// nothing a GOAWAY left out after it); after every piece the calls hold
// within the bounds of FrontOptions; a time-out that fires on an open
// connection ends it with GOAWAY.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http2_front/fuzz/front_harness.h"
#include "testing/fuzz_check.h"

namespace {

namespace fuzzing = corvane::http2_front::fuzzing;
using corvane::http2_front::detail::ClientHandler;
using corvane::testing::fuzzFailure;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// An empty SETTINGS frame.
constexpr std::string_view kSettings{"\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr fuzzing::UpstreamKind kKinds[] = {fuzzing::UpstreamKind::Unreachable, fuzzing::UpstreamKind::Silent,
                                                     fuzzing::UpstreamKind::HangsUp, fuzzing::UpstreamKind::Answers};
  const fuzzing::UpstreamKind upstream = kKinds[data[0] & 3];
  const bool lazyClient = (data[0] & 4) != 0;
  const bool timeOut = (data[0] & 8) != 0;
  uint32_t state = uint32_t{data[1]} * 2654435761u + 1;
  const bool inPieces = data[1] != 0;
  std::string_view frames(reinterpret_cast<const char*>(data) + 2, size - 2);

  const corvane::http2_front::FrontOptions options = fuzzing::fuzzOptions();
  fuzzing::FrontConnection connection(options, upstream, !lazyClient);
  fuzzing::Http2OutputCheck check({200, 400, 404, 431});
  std::size_t checked = 0;
  const auto after = [&] {
    const std::string& out = connection.received();
    check.feed(std::string_view(out).substr(checked));
    checked = out.size();
    if (!connection.closed()) {
      fuzzing::checkHeldMemory(connection.session(), options, connection.queuedForClient() == 0);
    }
  };

  connection.clientSends(std::string(kPreface) + std::string(kSettings));
  if (!connection.handler().speaksHttp2()) fuzzFailure("the preface is not taken for HTTP/2");
  after();
  while (!frames.empty()) {
    std::size_t n = frames.size();
    if (inPieces) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      n = std::min(n, std::size_t{1} + state % ((state & 0x100) != 0 ? 200 : 10));
    }
    connection.clientSends(frames.substr(0, n));
    frames.remove_prefix(n);
    after();
  }
  connection.clientReads();
  after();

  if (timeOut && !connection.closed()) {
    const ClientHandler::Activity activity = connection.handler().activity();
    if (activity == ClientHandler::Activity::ReadingHeader) {
      connection.handler().onHeaderTimeout();
    } else if (activity == ClientHandler::Activity::Idle) {
      connection.handler().onIdleTimeout();
    }
    connection.pumpAll();
    connection.clientReads();
    after();
    if (activity != ClientHandler::Activity::Busy && !check.sawGoAway()) {
      fuzzFailure("a time-out that did not end the connection with GOAWAY");
    }
  }
  connection.clientCloses();
  after();
  check.finish();
  return 0;
}
