// What the front counts, as the server's metrics show it, read back from
// their text exposition: the
// client connections open, the streams clients open, the resets they send,
// h2c upgrades, and what each guard ends (a connection) or refuses (a
// stream), driven over real connections to a front with a real gRPC server
// behind it.
#include <gmock/gmock.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http2_front/tests/test_peers.h"
#include "metrics/server_metrics.h"
#include "testing/loopback.h"
#include "testing/metric_samples.h"

namespace corvane::metrics {
namespace {

using namespace corvane::http2_front::testing;  // the front under test and HTTP/2 by hand
using http2_front::FrontOptions;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using Samples = std::vector<std::string>;

// These must stay equal to the names ServerMetrics registers, since samples() looks series up in
// the exposition by them.
constexpr std::string_view kConnections = "corvane_front_client_connections";
constexpr std::string_view kStreams = "corvane_front_streams_total";
constexpr std::string_view kResets = "corvane_front_resets_received_total";
constexpr std::string_view kUpgrades = "corvane_front_h2c_upgrades_total";
constexpr std::string_view kClosures = "corvane_front_guard_closures_total";
constexpr std::string_view kRefusals = "corvane_front_guard_refusals_total";

Samples samples(const metrics::ServerMetrics& metrics, std::string_view name) {
  return corvane::testing::metricSamples(metrics.exposition(), name);
}

// The series of `name` that have counted something: the front creates
// every guard's series at 0.
Samples counted(const metrics::ServerMetrics& metrics, std::string_view name) {
  // A sample line ends in a space and its value, so the leading space in " 0" matters: it drops a
  // series at 0 and keeps one at 10.
  Samples all = samples(metrics, name);
  std::erase_if(all, [](const std::string& line) { return line.ends_with(" 0"); });
  return all;
}

// The whole line of a metric without labels, such as "corvane_front_streams_total 2".
std::string sample(std::string_view name, int value) { return std::string(name) + " " + std::to_string(value); }

// The value is fixed at 1, so a case that expects a guard through this helper also demands that it
// fired exactly once.
std::string guardSample(std::string_view name, std::string_view guard) {
  return std::string(name) + "{guard=\"" + std::string(guard) + "\"} 1";
}

// Compares the whole list of samples, so a gauge missing from the exposition does not pass for one
// that stands at 0.
bool noConnectionOpen(const metrics::ServerMetrics& metrics) {
  return samples(metrics, kConnections) == Samples{sample(kConnections, 0)};
}

// The options hold just a pointer, so the metrics must outlive the front. The tests declare the
// metrics first, which destroys them last.
FrontOptions countingIn(metrics::ServerMetrics& metrics, FrontOptions options = {}) {
  options.stats = &metrics;
  return options;
}

// The whole answer, with "*" in place of the date, which changes from run to run. The length 19
// counts the body "404 page not found" and its newline.
const std::string kNotFoundKeepAlive =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
    "Date: *\r\nContent-Length: 19\r\n\r\n404 page not found\n";
// An HTTP date such as "Sun, 06 Nov 1994 08:49:37 GMT" has 29 characters where the pattern has
// one.
constexpr std::size_t kDateExtra = 28;  // a real Date field is this much longer than "Date: *"

// An HTTP/1.1 request answered 404 on a connection that stays open.
void served404(RawClient& client) {
  // The connection stays open, so reading to the end would not return. Reading exactly the
  // answer's length also leaves nothing behind for the next request on the same client.
  client.send("GET /other HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(withoutDate(client.readBytes(kNotFoundKeepAlive.size() + kDateExtra)), kNotFoundKeepAlive);
}

// The encoder must be the connection's own and its blocks sent in the order they were encoded,
// because HPACK lets a block refer to fields of earlier ones. The headers leave the stream open;
// the DATA frame ends it.
void callNoop(RawClient& client, HpackEncoder& encoder, uint32_t stream) {
  client.send(headersFrame(stream, encoder.encode(grpcRequestHeaders(kNoopPath)), false));
  client.send(dataFrame(stream, kEmptyGrpcMessage, true));
}

// gRPC reports success in two places: HTTP status 200 in the headers and grpc-status 0 in the
// trailers. A call that failed inside gRPC could still show the 200. The decoder, like the
// encoder, belongs to one connection.
void expectNoopAnswered(RawClient& client, HpackDecoder& decoder, uint32_t stream) {
  const StreamAnswer answer = readAnswer(client, decoder, stream);
  EXPECT_EQ(valueOf(answer.headers, ":status"), "200");
  EXPECT_EQ(valueOf(answer.trailers, "grpc-status"), "0");
  EXPECT_FALSE(answer.resetCode);
}

// Sends a PING and reads until its answer: the front has handled everything
// sent before it.
void pingRoundTrip(RawClient& client) {
  // A PING carries exactly 8 bytes, which this text has.
  client.send(pingFrame("counted?"));
  // Other frames that arrive first, such as SETTINGS, are read and dropped. When the connection
  // ends, readFrame gives nothing, the loop stops and the failure below is recorded.
  while (const std::optional<Frame> f = client.readFrame()) {
    if (f->type == NGHTTP2_PING && (f->flags & NGHTTP2_FLAG_ACK) != 0) return;
  }
  ADD_FAILURE() << "the connection ended before the PING was answered";
}

// The error codes of the GOAWAY frames that arrive until the front closes.
std::vector<uint32_t> goAwayCodesToEnd(RawClient& client) {
  // Keeps the code of each GOAWAY, so a comparison with a one-element vector also shows that no
  // second one came. The last stream numbers are left out; tests that care about them compare
  // goAways() directly.
  std::vector<uint32_t> codes;
  for (const GoAway& g : goAways(framesToEnd(client))) codes.push_back(g.code);
  return codes;
}

// ---- connections, streams, resets, upgrades ----

TEST(FrontMetricsTest, ConnectionsStreamsResetsAndUpgradesAreCountedAndTheGaugeReturnsToZero) {
  using Clients = std::vector<std::unique_ptr<RawClient>>;
  // One row per kind of traffic. The open count is checked while the clients are connected, the
  // other three once they have gone. The drive function puts its clients in the caller's vector,
  // so they are still connected when it returns.
  const struct {
    std::string name;
    std::function<void(uint16_t port, Clients& clients)> drive;  // leaves its connections open
    int open;                                                    // while they are
    int streams;
    int resets;
    int upgrades;
  } cases[] = {
      {"HTTP/2, two calls",
       [](uint16_t port, Clients& clients) {
         RawClient& client = *clients.emplace_back(std::make_unique<RawClient>(port));
         startHttp2(client);
         HpackEncoder encoder;
         HpackDecoder decoder;
         // Streams a client opens have odd, rising numbers, so the second call is on 3. Two calls
         // on one connection make 2 streams and 1 connection.
         for (const uint32_t stream : {1u, 3u}) {
           callNoop(client, encoder, stream);
           expectNoopAnswered(client, decoder, stream);
         }
       },
       1, 2, 0, 0},
      {"HTTP/2, a call reset by the client before its answer",
       [](uint16_t port, Clients& clients) {
         RawClient& client = *clients.emplace_back(std::make_unique<RawClient>(port));
         startHttp2(client);
         HpackEncoder encoder;
         // No message follows the headers, so the call is still unfinished when its reset arrives.
         client.send(headersFrame(1, encoder.encode(grpcRequestHeaders(kNoopPath)), false));
         client.send(rstStreamFrame(1, NGHTTP2_CANCEL));
         // A reset gets no answer of its own. Without this round trip the counts could be read
         // before the front had seen it.
         pingRoundTrip(client);
       },
       1, 1, 1, 0},
      {"HTTP/2, a call reset by the client after its answer",
       [](uint16_t port, Clients& clients) {
         RawClient& client = *clients.emplace_back(std::make_unique<RawClient>(port));
         startHttp2(client);
         HpackEncoder encoder;
         HpackDecoder decoder;
         callNoop(client, encoder, 1);
         expectNoopAnswered(client, decoder, 1);
         // Both sides have ended stream 1 by now, yet the reset is expected in the count all the
         // same: the metric counts frames received, not calls cut short.
         client.send(rstStreamFrame(1, NGHTTP2_CANCEL));
         pingRoundTrip(client);
       },
       1, 1, 1, 0},
      {"h2c upgrade, then a call on the upgraded connection",
       [](uint16_t port, Clients& clients) {
         RawClient& client = *clients.emplace_back(std::make_unique<RawClient>(port));
         client.send(
             "GET /other HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
             "HTTP2-Settings: AAMAAABk\r\n\r\n");
         const std::string switching =
             "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
         EXPECT_EQ(client.readBytes(switching.size()), switching);
         // After the 101 the client still has to open HTTP/2 with its own preface, as on a fresh
         // connection.
         startHttp2(client);
         HpackEncoder encoder;
         HpackDecoder decoder;
         // The request that asked for the upgrade becomes stream 1 and is answered over HTTP/2.
         // The client's own first call is therefore on stream 3, and the case expects 2 streams.
         EXPECT_EQ(valueOf(readAnswer(client, decoder, 1).headers, ":status"), "404") << "the upgrade's own request";
         callNoop(client, encoder, 3);
         expectNoopAnswered(client, decoder, 3);
       },
       1, 2, 0, 1},
      {"HTTP/1.1 requests",
       [](uint16_t port, Clients& clients) {
         RawClient& client = *clients.emplace_back(std::make_unique<RawClient>(port));
         // Two requests on one connection, and still 0 streams expected: HTTP/1.1 requests are not
         // counted as streams.
         served404(client);
         served404(client);
       },
       1, 0, 0, 0},
      {"three HTTP/2 connections at once, a call on each",
       [](uint16_t port, Clients& clients) {
         // Each connection gets a fresh encoder and decoder, since HPACK state is never shared
         // between connections. All three calls can be stream 1 for the same reason: numbers are
         // per connection.
         for (int i = 0; i < 3; ++i) {
           RawClient& client = *clients.emplace_back(std::make_unique<RawClient>(port));
           startHttp2(client);
           HpackEncoder encoder;
           HpackDecoder decoder;
           callNoop(client, encoder, 1);
           expectNoopAnswered(client, decoder, 1);
         }
       },
       3, 3, 0, 0},
  };
  // New metrics and a new front for each case, so the counts start at 0 and no case sees
  // another's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::ServerMetrics metrics;
    FrontUnderTest front(countingIn(metrics));
    Clients clients;
    c.drive(front.port(), clients);
    // Read without polling: drive returned after an answer or a PING's answer came back on its
    // connections, so the front has already accepted them.
    EXPECT_THAT(samples(metrics, kConnections), ElementsAre(sample(kConnections, c.open)));
    clients.clear();  // the clients close their connections
    // The front learns of the closing some time after clear(), hence the polling. The totals are
    // compared afterwards, when no client is left to add to them.
    EXPECT_TRUE(eventually([&] { return noConnectionOpen(metrics); }))
        << ::testing::PrintToString(samples(metrics, kConnections));
    EXPECT_THAT(samples(metrics, kStreams), ElementsAre(sample(kStreams, c.streams)));
    EXPECT_THAT(samples(metrics, kResets), ElementsAre(sample(kResets, c.resets)));
    EXPECT_THAT(samples(metrics, kUpgrades), ElementsAre(sample(kUpgrades, c.upgrades)));
    EXPECT_THAT(counted(metrics, kClosures), ::testing::IsEmpty()) << "no guard fired";
    EXPECT_THAT(counted(metrics, kRefusals), ::testing::IsEmpty()) << "no guard fired";
  }
}

TEST(FrontMetricsTest, EveryGuardIsThereAtZeroBeforeItFirstFires) {
  metrics::ServerMetrics metrics;
  FrontUnderTest front(countingIn(metrics));
  // The full line expected for a guard that has not fired, such as
  // "corvane_front_guard_closures_total{guard="idle_timeout"} 0".
  const auto zero = [](std::string_view name, std::string_view guard) {
    return std::string(name) + "{guard=\"" + std::string(guard) + "\"} 0";
  };
  Samples closures, refusals;
  // The stream_cap and header_list_size guards are in both lists: depending on the case they end
  // the connection or refuse one stream.
  for (const char* guard : {"rapid_reset", "decoded_header_block", "stream_cap", "header_list_size",
                            "http1_body_size", "idle_timeout", "header_timeout", "write_stall", "connection_cap",
                            "per_address_cap"}) {
    closures.push_back(zero(kClosures, guard));
  }
  for (const char* guard :
       {"stream_cap", "header_list_size", "request_bytes", "request_bytes_per_address", "request_stalled",
        "unfinished_requests", "unfinished_requests_per_address"}) {
    refusals.push_back(zero(kRefusals, guard));
  }
  // No client has connected, so these series come from the front's start alone. The full lists are
  // compared, so a guard added to the front must be added here too; the order does not matter.
  EXPECT_THAT(samples(metrics, kClosures), UnorderedElementsAreArray(closures));
  EXPECT_THAT(samples(metrics, kRefusals), UnorderedElementsAreArray(refusals));
}

// The gauge is read right after the front is destroyed, without polling. The destructor itself
// must therefore have reported both connections closed by the time it returns.
TEST(FrontMetricsTest, ConnectionsOpenWhenTheServerStopsCountAsClosed) {
  metrics::ServerMetrics metrics;
  // Declared outside the front's block, so the clients are still connected when the front is
  // destroyed and cannot be the ones that close.
  std::vector<std::unique_ptr<RawClient>> clients;
  {
    FrontUnderTest front(countingIn(metrics));
    RawClient& http2 = *clients.emplace_back(std::make_unique<RawClient>(front.port()));
    startHttp2(http2);
    HpackEncoder encoder;
    HpackDecoder decoder;
    callNoop(http2, encoder, 1);
    expectNoopAnswered(http2, decoder, 1);
    served404(*clients.emplace_back(std::make_unique<RawClient>(front.port())));
    // One HTTP/2 and one HTTP/1.1 connection: the gauge counts both alike.
    EXPECT_THAT(samples(metrics, kConnections), ElementsAre(sample(kConnections, 2)));
  }
  // The server is gone; its clients still hold their ends.
  EXPECT_THAT(samples(metrics, kConnections), ElementsAre(sample(kConnections, 0)));
}

// ---- guards ----

// Another connection, from `source`, refused as soon as it is accepted.
void expectRefused(uint16_t port, const std::string& source) {
  // The source address decides which cap can refuse the connection: another loopback address
  // leaves the per-address cap out of it, the first client's own address brings it in.
  RawClient other(corvane::testing::connectToLoopback(port, {.source = source}));
  (void)::send(other.fd(), "GET /other HTTP/1.1\r\n\r\n", 23, MSG_DONTWAIT | MSG_NOSIGNAL);
  // Nothing at all may come back, not even an error status. The result of the send above is
  // ignored because the front may have closed already.
  EXPECT_EQ(other.readToEnd(), "") << "a connection over the cap was served";
}

// One row of the guard tables: the front's options, the traffic that meets the guard, and the
// samples that must be above 0 afterwards. Empty lists are an expectation too: no guard may have
// counted anything.
struct GuardCase {
  std::string name;
  FrontOptions options;
  // Drives one client connection to the guard, and checks what the client sees.
  std::function<void(RawClient& client, uint16_t port)> drive;
  bool frontCloses;  // the front ends the connection (else the client closes it once driven)
  Samples closures;  // corvane_front_guard_closures_total
  Samples refusals;  // corvane_front_guard_refusals_total
  // A small buffer fills quickly when the client does not read, which is what makes the front's
  // writes stall.
  int receiveBuffer = 0;  // the client's SO_RCVBUF when not 0
};

// Lets a table row change a few options inside one expression and leave the others at their
// defaults.
FrontOptions with(const std::function<void(FrontOptions&)>& set) {
  FrontOptions options;
  set(options);
  return options;
}

std::string closedBy(std::string_view guard) { return guardSample(kClosures, guard); }
std::string refusedBy(std::string_view guard) { return guardSample(kRefusals, guard); }

// Runs one case against its own front: connects, drives the guard, lets the client go, then
// compares both guard families in full. A guard that fires in the wrong family, under the wrong
// name or twice fails the case.
void expectGuardCounted(const GuardCase& c) {
  SCOPED_TRACE(c.name);
  metrics::ServerMetrics metrics;
  FrontUnderTest front(countingIn(metrics, c.options));
  {
    // The block closes the client at its end. In cases where the front keeps the connection, this
    // is what brings the gauge back to 0 for the checks below.
    RawClient client(
        corvane::testing::connectToLoopback(front.port(), {.source = "", .receiveBuffer = c.receiveBuffer}));
    c.drive(client, front.port());
    // Checked while the client still holds its end, so a gauge at 0 here can only be the front's
    // doing.
    if (c.frontCloses) {
      EXPECT_TRUE(eventually([&] { return noConnectionOpen(metrics); })) << "the front kept the connection open";
    }
  }
  // Counted before the client could see the guard's effect, except for a
  // refused connection, which is closed first.
  EXPECT_TRUE(eventually([&] {
    // Waits for the number of series to be right, not for their names. If the wrong guard fired,
    // the comparisons below show its line next to the expected one.
    return noConnectionOpen(metrics) && counted(metrics, kClosures).size() == c.closures.size() &&
           counted(metrics, kRefusals).size() == c.refusals.size();
  }));
  EXPECT_THAT(counted(metrics, kClosures), UnorderedElementsAreArray(c.closures));
  EXPECT_THAT(counted(metrics, kRefusals), UnorderedElementsAreArray(c.refusals));
  EXPECT_TRUE(noConnectionOpen(metrics));
}

TEST(FrontMetricsTest, EachHttp2GuardCountsTheConnectionItEndsOrTheStreamItRefuses) {
  const auto threeResetCalls = [](RawClient& client, uint16_t) {
    startHttp2(client);
    HpackEncoder encoder;
    std::string batch;
    // Numbers 1, 3 and 5 make three calls, each reset straight after its headers: one more than
    // the budget of 2 in the case that uses this.
    for (uint32_t stream = 1; stream <= 5; stream += 2) {
      batch += headersFrame(stream, encoder.encode(grpcRequestHeaders(kNoopPath)), false);
      batch += rstStreamFrame(stream, NGHTTP2_CANCEL);
    }
    client.send(batch);
    // The third reset goes over the budget, so the front has already taken stream 5 and names it
    // as the last one in its GOAWAY.
    EXPECT_EQ(goAways(framesToEnd(client)), (std::vector<GoAway>{{5, NGHTTP2_ENHANCE_YOUR_CALM}}));
  };
  const auto threeBrokenStreams = [](RawClient& client, uint16_t) {
    startHttp2(client);
    HpackEncoder encoder;
    std::string batch;
    // A window update past 2^31-1: the front resets the stream with FLOW_CONTROL_ERROR.
    for (uint32_t stream = 1; stream <= 5; stream += 2) {
      batch += headersFrame(stream, encoder.encode(grpcRequestHeaders("/other")), false);
      // This is the largest increment a frame can carry, so it overflows a window that is above 0.
      // From HTTP/2's default of 65535 the sum would be 2147549182, past the limit of 2147483647.
      batch += windowUpdateFrame(stream, 0x7FFFFFFF);
    }
    client.send(batch);
    // The client sends no reset here. The resets the front has to send for broken streams use up
    // the same budget.
    EXPECT_EQ(goAwayCodesToEnd(client), std::vector<uint32_t>{NGHTTP2_ENHANCE_YOUR_CALM});
  };
  // Opens streams 1, 3 and 5 and finishes none, so all three are open at once. Whether the client
  // has acknowledged the front's settings first decides how the front may treat the third.
  const auto threeOpenCalls = [](RawClient& client, bool acknowledged) {
    startHttp2(client);
    if (acknowledged) {
      const std::optional<Frame> settings = client.readFrame();
      // The first frame a server sends must be its SETTINGS. A failed ASSERT leaves this lambda
      // only; the caller carries on and fails on its own checks.
      ASSERT_TRUE(settings && settings->type == NGHTTP2_SETTINGS);
      client.send(settingsAck());
    }
    HpackEncoder encoder;
    std::string batch;
    for (uint32_t stream = 1; stream <= 5; stream += 2) {
      batch += headersFrame(stream, encoder.encode(grpcRequestHeaders(kNoopPath)), false);
    }
    client.send(batch);
  };
  const GuardCase cases[] = {
      {"rapid reset: the client resets more calls than its budget",
       with([](FrontOptions& o) {
         // With no refill the budget is 2 for the whole connection, so the third reset is over it
         // however slowly the test runs.
         o.resetBurst = 2;
         o.resetsPerSecond = 0;
       }),
       threeResetCalls, true, {closedBy("rapid_reset")}, {}},
      {"rapid reset: the client breaks more streams than its budget",
       with([](FrontOptions& o) {
         o.resetBurst = 2;
         o.resetsPerSecond = 0;
       }),
       threeBrokenStreams, true, {closedBy("rapid_reset")}, {}},
      {"resets within the budget",
       with([](FrontOptions& o) {
         // Exactly the three resets the client sends: the budget may be used up, and the guard
         // fires only beyond it.
         o.resetBurst = 3;
         o.resetsPerSecond = 0;
       }),
       [](RawClient& client, uint16_t) {
         startHttp2(client);
         HpackEncoder encoder;
         for (uint32_t stream = 1; stream <= 5; stream += 2) {
           client.send(headersFrame(stream, encoder.encode(grpcRequestHeaders(kNoopPath)), false));
           client.send(rstStreamFrame(stream, NGHTTP2_CANCEL));
         }
         // An answered PING shows that the connection survived the third reset.
         pingRoundTrip(client);
       },
       false, {}, {}},
      {"a header block that decodes to more than a block may",
       with([](FrontOptions& o) {
         // Two bounds apply: 1024 for a header list that is accepted, 4096 for what a block may
         // decode to at all.
         o.maxHeaderListBytes = 1024;
         o.maxDecodedHeaderBlockBytes = 4096;
       }),
       [](RawClient& client, uint16_t) {
         startHttp2(client);
         HeaderList headers = grpcRequestHeaders("/other");
         // 20 fields of 6 + 300 bytes are 6120 bytes, over both bounds. The higher one decides, so
         // the connection ends instead of the stream being answered 431.
         for (int i = 0; i < 20; ++i) headers.emplace_back("x-fill", std::string(300, 'f'));
         client.send(headersFrame(1, HpackEncoder().encode(headers), true));
         EXPECT_EQ(goAwayCodesToEnd(client), std::vector<uint32_t>{NGHTTP2_ENHANCE_YOUR_CALM});
       },
       true, {closedBy("decoded_header_block")}, {}},
      {"a stream beyond the cap, the cap acknowledged",
       with([](FrontOptions& o) { o.maxConcurrentStreams = 2; }),
       [&](RawClient& client, uint16_t) {
         // A client that has acknowledged the cap must keep to it, so stream 5 is a protocol
         // error. The GOAWAY names stream 3 as the last one taken.
         threeOpenCalls(client, true);
         EXPECT_EQ(goAways(framesToEnd(client)), (std::vector<GoAway>{{3, NGHTTP2_PROTOCOL_ERROR}}));
       },
       true, {closedBy("stream_cap")}, {}},
      {"a stream beyond the cap, the cap not yet acknowledged",
       with([](FrontOptions& o) { o.maxConcurrentStreams = 2; }),
       [&](RawClient& client, uint16_t) {
         // Until it acknowledges the settings, the client may not know the cap. Stream 5 alone is
         // refused, with a code that tells the client it may try again, and the connection stays.
         threeOpenCalls(client, false);
         std::optional<Frame> reset;
         // The empty body is meant: frames before the reset, such as SETTINGS, are skipped. If the
         // connection ends first, reset is empty and the ASSERT below fails.
         while ((reset = client.readFrame()) && reset->type != NGHTTP2_RST_STREAM) {
         }
         ASSERT_TRUE(reset);
         EXPECT_EQ(reset->stream, 5u);
         EXPECT_EQ(readUint32(reset->payload, 0), static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
         pingRoundTrip(client);
       },
       false, {}, {refusedBy("stream_cap")}},
      {"request headers over the header-list bound",
       with([](FrontOptions& o) { o.maxHeaderListBytes = 1024; }),
       [](RawClient& client, uint16_t) {
         startHttp2(client);
         HpackEncoder encoder;
         HpackDecoder decoder;
         // 1025 is one past the bound of 1024. The stream gets an answer of its own, and the PING
         // after it shows the connection was kept.
         client.send(headersFrame(1, encoder.encode(paddedTo("/other", 1025)), true));
         EXPECT_EQ(valueOf(readAnswer(client, decoder, 1).headers, ":status"), "431");
         pingRoundTrip(client);
       },
       false, {}, {refusedBy("header_list_size")}},
      {"request trailers over the header-list bound",
       with([](FrontOptions& o) { o.maxHeaderListBytes = 1024; }),
       [](RawClient& client, uint16_t) {
         startHttp2(client);
         HpackEncoder encoder;
         HpackDecoder decoder;
         // HTTP/2 counts a field as name, value and 32 more bytes: 5 + 1000 + 32 = 1037, over
         // 1024. Without the 32 it would be 1005 and within the bound. The headers sent first are
         // small, so the trailers alone cause the refusal.
         client.send(headersFrame(1, encoder.encode(grpcRequestHeaders(kNoopPath)), false) +
                     headersFrame(1, encoder.encode({{"x-pad", std::string(1000, 'p')}}), true));
         // Oversized trailers end in a reset of the stream, unlike oversized request headers,
         // which get a 431.
         EXPECT_EQ(readAnswer(client, decoder, 1).resetCode, std::optional<uint32_t>(NGHTTP2_INTERNAL_ERROR));
         pingRoundTrip(client);
       },
       false, {}, {refusedBy("header_list_size")}},
      {"request bytes of unfinished calls over the server's bound",
       with([](FrontOptions& o) {
         o.maxHeldRequestBytes = 100;
         o.requestBytesReservedPerCall = 10;
       }),
       [](RawClient& client, uint16_t) {
         startHttp2(client);
         HpackEncoder encoder;
         HpackDecoder decoder;
         // The 200 bytes of data are over the bound of 100 whatever is reserved for the call. The
         // DATA frame does not end the stream, so the call stays unfinished and its bytes stay
         // held.
         client.send(headersFrame(1, encoder.encode(grpcRequestHeaders(kNoopPath)), false) +
                     dataFrame(1, std::string(200, 'x'), false));
         EXPECT_EQ(readAnswer(client, decoder, 1).resetCode, std::optional<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
         pingRoundTrip(client);
       },
       false, {}, {refusedBy("request_bytes")}},
  };
  for (const auto& c : cases) expectGuardCounted(c);
}

TEST(FrontMetricsTest, EachHttp1GuardCountsTheConnectionItEnds) {
  // Makes a drive function that sends one request and expects one answer, then the end of the
  // connection. The strings are moved into the lambda, which needs its own copies because it runs
  // long after this call has returned.
  const auto refusedWith = [](std::string request, std::string answer) {
    return [request = std::move(request), answer = std::move(answer)](RawClient& client, uint16_t) {
      client.send(request);
      EXPECT_EQ(client.readToEnd(), answer);
    };
  };
  // There is no Content-Length in these answers: the body ends where the connection does, so
  // readToEnd() gets the whole of it.
  const std::string headerTooLarge =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  const std::string bodyTooLarge =
      "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n413 Request Entity Too Large";
  // The rows sit close to these bounds. A Content-Length of 11 and a chunk of size b, also 11, are
  // one byte over the body bound; the 10 bytes of the last row just fit.
  const FrontOptions small = with([](FrontOptions& o) {
    o.maxHeaderListBytes = 1024;
    o.maxHttp1BodyBytes = 10;
  });
  // The malformed request loses its connection like the rows before it, but no closure is expected
  // for it: the counter is for guards, not for every connection the front ends.
  const GuardCase cases[] = {
      {"a head over the header bound", small,
       refusedWith("GET /other HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(1000, 'f') + "\r\n\r\n", headerTooLarge),
       true, {closedBy("header_list_size")}, {}},
      {"chunked trailers over the header bound", small,
       refusedWith("POST /other HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Fill: " +
                       std::string(1024, 'f') + "\r\n\r\n",
                   headerTooLarge),
       true, {closedBy("header_list_size")}, {}},
      {"a Content-Length over the body bound", small,
       refusedWith("POST /other HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n", bodyTooLarge), true,
       {closedBy("http1_body_size")}, {}},
      {"chunks over the body bound", small,
       refusedWith("POST /other HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n01234567890\r\n0\r\n\r\n",
                   bodyTooLarge),
       true, {closedBy("http1_body_size")}, {}},
      {"a malformed request is no guard's", small,
       refusedWith("GET /other HTTP/1.1\nHost: a\n\n",
                   "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                   "400 Bad Request"),
       true, {}, {}},
      {"requests within the bounds", small,
       [](RawClient& client, uint16_t) {
         client.send("POST /other HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789");
         EXPECT_EQ(withoutDate(client.readBytes(kNotFoundKeepAlive.size() + kDateExtra)), kNotFoundKeepAlive);
       },
       false, {}, {}},
  };
  for (const auto& c : cases) expectGuardCounted(c);
}

TEST(FrontMetricsTest, EachTimeOutAndConnectionCapCountsTheConnectionItEnds) {
  const GuardCase cases[] = {
      {"idle HTTP/2 connection",
       with([](FrontOptions& o) { o.idleTimeout = 200ms; }),
       [](RawClient& client, uint16_t) {
         startHttp2(client);
         // An idle connection ends in good order, so the code is NO_ERROR, where a guard against
         // misuse sends ENHANCE_YOUR_CALM.
         EXPECT_EQ(goAwayCodesToEnd(client), std::vector<uint32_t>{NGHTTP2_NO_ERROR});
       },
       true, {closedBy("idle_timeout")}, {}},
      {"idle HTTP/1.1 connection after an answer",
       with([](FrontOptions& o) { o.idleTimeout = 200ms; }),
       [](RawClient& client, uint16_t) {
         served404(client);
         // HTTP/1.1 has no frame to announce the closing, so the client sees the connection end
         // without another byte.
         EXPECT_EQ(client.readToEnd(), "");
       },
       true, {closedBy("idle_timeout")}, {}},
      {"HTTP/2 header block not whole in time",
       with([](FrontOptions& o) {
         o.headerReadTimeout = 200ms;
         // Zero keeps the idle guard from ending the connection first, so the closure can be put
         // down to the header timeout.
         o.idleTimeout = 0ms;
       }),
       [](RawClient& client, uint16_t) {
         startHttp2(client);
         const std::string block = HpackEncoder().encode(grpcRequestHeaders(kNoopPath));
         // Without the END_HEADERS flag the front must wait for a CONTINUATION frame, which never
         // comes, although the block itself is complete.
         client.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_NONE, 1, block));
         EXPECT_EQ(goAwayCodesToEnd(client), std::vector<uint32_t>{NGHTTP2_ENHANCE_YOUR_CALM});
       },
       true, {closedBy("header_timeout")}, {}},
      {"HTTP/1.1 head not whole in time",
       with([](FrontOptions& o) {
         o.headerReadTimeout = 200ms;
         o.idleTimeout = 0ms;
       }),
       [](RawClient& client, uint16_t) {
         // The empty line that ends the head is missing, so the front keeps waiting for more
         // fields.
         client.send("GET /other HTTP/1.1\r\nHost: a\r\n");
         EXPECT_EQ(client.readToEnd(),
                   "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Connection: close\r\n\r\n408 Request Timeout");
       },
       true, {closedBy("header_timeout")}, {}},
      {"a client that takes none of its answers",
       with([](FrontOptions& o) { o.writeStallTimeout = 300ms; }),
       [](RawClient& client, uint16_t) {
         served404(client);
         // Sends up to 16 MiB of requests without reading an answer. The answers fill the client's
         // small receive buffer, set at the end of this row, until the front can write no more.
         pipelineUntilRefused(client.fd(), "GET /other HTTP/1.1\r\nHost: a\r\n\r\n", std::size_t{16} << 20,
                              200ms);
       },
       true, {closedBy("write_stall")}, {}, 4096},
      {"a connection over the cap of open connections",
       with([](FrontOptions& o) { o.maxConnections = 1; }),
       [](RawClient& client, uint16_t port) {
         // The answer shows that the front has accepted this client, which therefore holds the one
         // place before the second connection tries.
         served404(client);
         expectRefused(port, "127.0.0.2");
         // The first client must go on being served. The closure counted is the other
         // connection's, which is why this row says that the front does not close.
         served404(client);
       },
       false, {closedBy("connection_cap")}, {}},
      {"a connection over the cap per address",
       with([](FrontOptions& o) { o.maxConnectionsPerAddress = 1; }),
       [](RawClient& client, uint16_t port) {
         served404(client);
         // The same address as the first client's, so the second connection is over the cap of 1
         // for that address.
         expectRefused(port, "127.0.0.1");
         served404(client);
       },
       false, {closedBy("per_address_cap")}, {}},
  };
  for (const auto& c : cases) expectGuardCounted(c);
}

}  // namespace
}  // namespace corvane::metrics
