// What one client connection can make the front hold, and for how long: each
// probe does what would make the front hold ever more without its bound
// (answers, connections, descriptors) and reads the figures of this process
// from /proc, while a legitimate request on another connection still gets
// its answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "http2_front/client_handler.h"
#include "http2_front/tests/test_peers.h"
#include "testing/loopback.h"
#include "testing/process_status.h"

namespace corvane::http2_front::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const std::string kNotFoundClosing =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
    "Date: *\r\nContent-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n";
const std::string kNotFoundKeepAlive =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
    "Date: *\r\nContent-Length: 19\r\n\r\n404 page not found\n";
constexpr std::size_t kDateExtra = 28;  // a real Date field is this much longer than "Date: *"

long descriptors() { return corvane::testing::openDescriptors(::getpid()).value_or(-1); }
long residentKiB() { return corvane::testing::processStatus(::getpid(), "VmRSS").value_or(-1); }

// A TCP connection to 127.0.0.1:port from the loopback address `source`,
// with a receive buffer of `receiveBuffer` bytes when not 0.
int connectFrom(const std::string& source, uint16_t port, int receiveBuffer = 0) {
  return corvane::testing::connectToLoopback(port, {.source = source, .receiveBuffer = receiveBuffer});
}

// Sends what the socket takes now; the front may have closed the connection.
void trySend(RawClient& client, std::string_view bytes) {
  (void)::send(client.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The front answers a plain request on a new connection.
void expectAnswered(uint16_t port) {
  RawClient client(port);
  client.send("GET /other HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(withoutDate(client.readToEnd()), kNotFoundClosing);
}

// ---- the HTTP/2 header block watch ----

TEST(HeaderBlockWatchTest, TellsWhetherThePrefaceOrAHeaderBlockHasBegunAndNotEnded) {
  const std::string block(100, 'h');
  const std::string headers = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, block);
  const std::string unfinished = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_NONE, 1, block);
  const std::string continuation = frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_NONE, 1, block);
  const std::string lastContinuation = frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 1, block);
  const std::string data = dataFrame(1, block, false);
  const std::string preface(kPreface);
  const struct {
    std::string name;
    std::vector<std::string> pieces;  // fed one after the other
    std::vector<bool> open;           // after each piece
    uint64_t blocks;
  } cases[] = {
      {"the preface in two pieces", {preface.substr(0, 10), preface.substr(10)}, {true, false}, 0},
      {"SETTINGS and PING", {preface + settingsFrame({{3, 100}}) + pingFrame("12345678")}, {false}, 0},
      {"a whole HEADERS frame", {preface + headers}, {false}, 1},
      {"a HEADERS frame in two pieces", {preface + headers.substr(0, 50), headers.substr(50)}, {true, false}, 1},
      {"a HEADERS frame cut in its frame header", {preface + headers.substr(0, 5), headers.substr(5)}, {false, false},
       1},
      {"HEADERS and two CONTINUATION frames",
       {preface + unfinished, continuation, lastContinuation.substr(0, 20), lastContinuation.substr(20)},
       {true, true, true, false},
       1},
      {"an empty HEADERS frame without END_HEADERS",
       {preface + frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_NONE, 1, "")},
       {true},
       1},
      {"DATA in two pieces", {preface + headers + data.substr(0, 30), data.substr(30)}, {false, false}, 1},
      {"request trailers", {preface + headers + data + headers.substr(0, 12), headers.substr(12)}, {true, false}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::HeaderBlockWatch watch;
    ASSERT_EQ(c.pieces.size(), c.open.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      watch.feed(reinterpret_cast<const uint8_t*>(c.pieces[i].data()), c.pieces[i].size());
      EXPECT_EQ(watch.open(), c.open[i]) << "after piece " << i;
    }
    EXPECT_EQ(watch.blocksBegun(), c.blocks);
  }
}

// ---- HTTP/1.1 ----

TEST(Http1BoundsTest, AMalformedHeadIsAnswered400AsSoonAsItsLineIsThere) {
  FrontUnderTest front;
  const std::string badRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request";
  // None of these ends its head: the answer cannot wait for the blank line.
  const struct {
    std::string name;
    std::string bytes;
    std::string response;
  } cases[] = {
      {"request line ending in a bare LF", "GET /other HTTP/1.1\nHost: a\n", badRequest},
      {"field line ending in a bare LF", "GET /other HTTP/1.1\r\nHost: a\nX-A: b", badRequest},
      {"blank line of a bare LF", "GET /other HTTP/1.1\r\nHost: a\r\n\n", badRequest},
      {"bare CR", "GET /other HTTP/1.1\rHost: a", badRequest},
      {"NUL in a field value", std::string("GET /other HTTP/1.1\r\nHost: a\0b\r\n", 33), badRequest},
      {"field line without a colon", "GET /other HTTP/1.1\r\nHost a\r\n", badRequest},
      {"space before the colon", "GET /other HTTP/1.1\r\nHost : a\r\n", badRequest},
      {"field folded onto the one before", "GET /other HTTP/1.1\r\nHost: a\r\n b\r\n", badRequest},
      {"request line without a version", "GET /other\r\n", badRequest},
      {"version that is not HTTP", "GET /other FTP/1.1\r\n", badRequest},
      {"two spaces after the method", "GET  /other HTTP/1.1\r\n", badRequest},
      {"control character in the target", "GET /ot\x01her HTTP/1.1\r\n", badRequest},
      {"empty line before the request line", "\r\nGET /other HTTP/1.1\r\n", badRequest},
      // Well formed, tab in a value and upper-case version included.
      {"a whole head", "GET /other HTTP/1.1\r\nHost: a\r\nX-Tab: a\tb\r\nConnection: close\r\n\r\n",
       kNotFoundClosing},
  };
  for (const auto& c : cases) {
    RawClient client(front.port());
    client.send(c.bytes);
    EXPECT_EQ(withoutDate(client.readToEnd()), c.response) << c.name;
  }
}

TEST(Http1BoundsTest, PipelinedRequestsWaitWhileTheClientTakesNoAnswers) {
  // Without the bound the front reads every request and queues its answer
  // (about five times the request's size) for as long as the client sends.
  FrontUnderTest front;
  const std::string request = "GET /other HTTP/1.1\r\nHost: a\r\n\r\n";
  const long residentBefore = residentKiB();
  RawClient flooder(front.port());
  const std::size_t sent = pipelineUntilRefused(flooder.fd(), request, std::size_t{64} << 20);
  const long grownKiB = residentKiB() - residentBefore;
  // What the front did not take stays in the sockets' buffers (a few MiB on
  // loopback); the front holds up to 16 KiB of answers and one read.
  EXPECT_LT(sent, std::size_t{16} << 20) << "the front took every request";
  // Under ASan freed memory is held back a while: what the front allocated
  // and freed for the requests it answered counts too (about 35 MiB).
  EXPECT_LT(grownKiB, 64 * 1024) << "resident memory grew by " << grownKiB << " KiB";
  expectAnswered(front.port());

  // The answers come in order once the client reads them.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(withoutDate(flooder.readBytes(kNotFoundKeepAlive.size() + kDateExtra)), kNotFoundKeepAlive) << i;
  }
}

// ---- time-outs ----

// A new connection that `drive` leads to a time-out, and what the front
// sends on it after that, until it closes.
struct TimeoutCase {
  std::string name;
  std::function<void(RawClient&)> drive;
  std::vector<GoAway> goAways;  // HTTP/2: the GOAWAY frames the front sends before it closes
  std::string rest;             // else: what else comes before the end (Date fields as "Date: *")
  bool http2 = true;
};

void expectEnds(const FrontUnderTest& front, const TimeoutCase& c) {
  SCOPED_TRACE(c.name);
  RawClient client(front.port());
  c.drive(client);
  if (c.http2) {
    EXPECT_EQ(goAways(framesToEnd(client)), c.goAways);
  } else {
    EXPECT_EQ(withoutDate(client.readToEnd()), c.rest);
  }
}

void callNoop(RawClient& client, HpackEncoder& encoder, uint32_t stream) {
  client.send(headersFrame(stream, encoder.encode(grpcRequestHeaders(kNoopPath)), false));
  client.send(dataFrame(stream, kEmptyGrpcMessage, true));
}

TEST(TimeoutTest, AnIdleConnectionIsClosedWithGoAwayNoErrorOnHttp2) {
  FrontOptions options;
  options.idleTimeout = 300ms;
  FrontUnderTest front(options);
  const TimeoutCase cases[] = {
      {"nothing sent", [](RawClient&) {}, {}, "", false},
      {"HTTP/1.1 after an answer",
       [](RawClient& client) {
         client.send("GET /other HTTP/1.1\r\nHost: a\r\n\r\n");
         EXPECT_EQ(withoutDate(client.readBytes(kNotFoundKeepAlive.size() + kDateExtra)), kNotFoundKeepAlive);
       },
       {}, "", false},
      {"HTTP/2 with no stream opened", [](RawClient& client) { startHttp2(client); }, {{0, NGHTTP2_NO_ERROR}}, "",
       true},
      {"HTTP/2 after a call",
       [](RawClient& client) {
         startHttp2(client);
         HpackEncoder encoder;
         HpackDecoder decoder;
         callNoop(client, encoder, 1);
         EXPECT_EQ(readAnswer(client, decoder, 1).body, kEmptyGrpcMessage);
       },
       {{1, NGHTTP2_NO_ERROR}}, "", true},
      {"HTTP/2 pinging every 100 ms",
       [](RawClient& client) {
         startHttp2(client);
         // PINGs are not something to do: the GOAWAY comes while they go on.
         for (int i = 0; i < 50; ++i) {
           trySend(client, pingFrame("pingping"));
           std::optional<Frame> f;
           do {
             f = client.readFrame();
           } while (f && f->type != NGHTTP2_PING && f->type != NGHTTP2_GOAWAY);
           ASSERT_TRUE(f) << "the connection ended without GOAWAY";
           if (f->type == NGHTTP2_GOAWAY) {
             EXPECT_EQ((GoAway{readUint32(f->payload, 0), readUint32(f->payload, 4)}), (GoAway{0, NGHTTP2_NO_ERROR}));
             return;
           }
           std::this_thread::sleep_for(100ms);
         }
         ADD_FAILURE() << "no GOAWAY in 5 s of PINGs";
       },
       {},
       "",
       true},
      {"HTTP/2 with a call open for three idle time-outs",
       [](RawClient& client) {
         startHttp2(client);
         HpackEncoder encoder;
         HpackDecoder decoder;
         client.send(headersFrame(1, encoder.encode(grpcRequestHeaders(kNoopPath)), false));
         std::this_thread::sleep_for(900ms);
         client.send(dataFrame(1, kEmptyGrpcMessage, true));
         const StreamAnswer answer = readAnswer(client, decoder, 1);
         EXPECT_EQ(answer.body, kEmptyGrpcMessage);
         EXPECT_EQ(valueOf(answer.trailers, "grpc-status"), "0");
       },
       {{1, NGHTTP2_NO_ERROR}}, "", true},
  };
  for (const auto& c : cases) expectEnds(front, c);
}

TEST(TimeoutTest, AHeaderBlockNotWholeInTimeEndsTheConnection) {
  FrontOptions options;
  options.headerReadTimeout = 300ms;
  options.idleTimeout = 0ms;  // off: only the header clock runs
  FrontUnderTest front(options);
  const std::string block = HpackEncoder().encode(grpcRequestHeaders(kNoopPath));
  const TimeoutCase cases[] = {
      {"HEADERS awaiting its CONTINUATION",
       [&](RawClient& client) {
         startHttp2(client);
         client.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_NONE, 1, block));
       },
       {{1, NGHTTP2_ENHANCE_YOUR_CALM}}, "", true},
      {"HEADERS frame sent in part",
       [&](RawClient& client) {
         startHttp2(client);
         const std::string headers = headersFrame(1, block, true);
         client.send(headers.substr(0, headers.size() - 5));
       },
       {{1, NGHTTP2_ENHANCE_YOUR_CALM}}, "", true},
      {"trailers sent in part after a call",
       [&](RawClient& client) {
         startHttp2(client);
         HpackEncoder encoder;
         HpackDecoder decoder;
         callNoop(client, encoder, 1);
         EXPECT_EQ(readAnswer(client, decoder, 1).body, kEmptyGrpcMessage);
         client.send(headersFrame(3, encoder.encode(grpcRequestHeaders(kNoopPath)), false));
         client.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 3, encoder.encode({{"x-trailer", "1"}})));
       },
       {{3, NGHTTP2_ENHANCE_YOUR_CALM}}, "", true},
      {"part of the preface", [](RawClient& client) { client.send(kPreface.substr(0, 16)); }, {}, "", false},
      {"HTTP/1.1 head without its blank line",
       [](RawClient& client) { client.send("GET /other HTTP/1.1\r\nHost: a\r\n"); },
       {},
       "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "408 Request Timeout",
       false},
      {"HTTP/1.1 head trickled a byte every 100 ms, second request",
       [](RawClient& client) {
         client.send("GET /other HTTP/1.1\r\nHost: a\r\n\r\n");
         EXPECT_EQ(withoutDate(client.readBytes(kNotFoundKeepAlive.size() + kDateExtra)), kNotFoundKeepAlive);
         client.send("GET /other HTTP/1.1\r\nX-Slow: ");
         // The clock runs from the head's first byte, whatever comes after it.
         std::string answer;
         for (int i = 0; i < 50 && answer.empty(); ++i) {
           trySend(client, "s");
           std::this_thread::sleep_for(100ms);
           answer = client.readAvailable();
         }
         EXPECT_EQ(answer + client.readToEnd(),
                   "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Connection: close\r\n\r\n408 Request Timeout");
       },
       {},
       "",
       false},
  };
  for (const auto& c : cases) expectEnds(front, c);
}

TEST(TimeoutTest, ConnectionsLeftOpenAreClosedByTheirTimeOuts) {
  // Without the time-outs every one of these connections stays open for as
  // long as its client wants: the front holds a descriptor for each.
  FrontOptions options;
  options.idleTimeout = 2s;
  options.headerReadTimeout = 2s;
  options.maxConnectionsPerAddress = options.maxConnections;  // all come from 127.0.0.1
  FrontUnderTest front(options);
  const long before = descriptors();
  const std::string block = HpackEncoder().encode(grpcRequestHeaders(kNoopPath));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 50; ++i) {
    // Idle, HTTP/2 idle, a half-sent header block, a half-sent HTTP/1.1 head.
    clients.push_back(std::make_unique<RawClient>(front.port()));
    clients.push_back(std::make_unique<RawClient>(front.port()));
    startHttp2(*clients.back());
    clients.push_back(std::make_unique<RawClient>(front.port()));
    startHttp2(*clients.back());
    clients.back()->send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_NONE, 1, block));
    clients.push_back(std::make_unique<RawClient>(front.port()));
    clients.back()->send("GET /other HTTP/1.1\r\nX-Slow: ");
  }
  const long held = static_cast<long>(clients.size());
  // The test holds its ends; the front's are the rest: first one for each.
  EXPECT_TRUE(eventually([&] { return descriptors() - before >= 2 * held; }, 1500ms))
      << "the front holds " << descriptors() - before - held << " descriptors";
  for (auto& client : clients) client->readToEnd();  // each one ends
  EXPECT_TRUE(eventually([&] { return descriptors() - before <= held + 4; }))
      << "the front still holds " << descriptors() - before - held << " descriptors";
  expectAnswered(front.port());
}

TEST(TimeoutTest, AClientThatTakesNothingIsCutOffAfterTheWriteStallTimeOut) {
  // Without the time-out a client that sends requests and reads no answer
  // keeps its connection, the answers queued for it and the sockets' buffers
  // for as long as it likes.
  FrontOptions options;
  options.writeStallTimeout = 300ms;
  FrontUnderTest front(options);
  const long before = descriptors();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 10; ++i) {
    // A small receive buffer: the front's writes block after a few answers.
    clients.push_back(std::make_unique<RawClient>(connectFrom("127.0.0.1", front.port(), 4096)));
    clients.back()->send("GET /other HTTP/1.1\r\nHost: a\r\n\r\n");  // served: accepted
    EXPECT_EQ(withoutDate(clients.back()->readBytes(kNotFoundKeepAlive.size() + kDateExtra)), kNotFoundKeepAlive);
    pipelineUntilRefused(clients.back()->fd(), "GET /other HTTP/1.1\r\nHost: a\r\n\r\n", std::size_t{1} << 20,
                         100ms);
  }
  const long held = static_cast<long>(clients.size());
  EXPECT_TRUE(eventually([&] { return descriptors() - before <= held + 4; }))
      << "the front still holds " << descriptors() - before - held << " descriptors";
  expectAnswered(front.port());
  // A client that reads its answers stays.
  RawClient reader(front.port());
  reader.send("GET /other HTTP/1.1\r\nHost: a\r\n\r\n");
  std::this_thread::sleep_for(600ms);
  reader.send("GET /other HTTP/1.1\r\nHost: a\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(withoutDate(reader.readBytes(kNotFoundKeepAlive.size() + kDateExtra)), kNotFoundKeepAlive) << i;
  }
}

// ---- open connections ----

TEST(ConnectionBoundsTest, DefaultsAreTheProductionBounds) {
  const FrontOptions options;
  EXPECT_EQ(options.maxHttp1QueuedAnswerBytes, std::size_t{16} << 10);
  EXPECT_EQ(options.idleTimeout, 2min);
  EXPECT_EQ(options.headerReadTimeout, 10s);
  EXPECT_EQ(options.writeStallTimeout, 30s);
  EXPECT_EQ(options.maxConnections, 1000u);
  EXPECT_EQ(options.maxConnectionsPerAddress, 100u);
  EXPECT_EQ(options.refusalReportInterval, 5s);
  EXPECT_FALSE(options.warn);
}

struct Warnings {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

FrontOptions reportingTo(const std::shared_ptr<Warnings>& warnings, FrontOptions options = {}) {
  options.warn = [warnings](const std::string& line) {
    std::lock_guard lock(warnings->mutex);
    warnings->lines.push_back(line);
  };
  return options;
}

TEST(ConnectionCapsTest, ConnectionsOverTheCapsAreClosedAtOnceAndReportedOncePerBurst) {
  auto warnings = std::make_shared<Warnings>();
  FrontOptions options;
  options.maxConnections = 12;
  options.maxConnectionsPerAddress = 5;
  options.refusalReportInterval = 1s;
  FrontUnderTest front(reportingTo(warnings, options));
  const struct {
    std::string address;
    int connections;
    int admitted;
  } cases[] = {
      {"127.0.0.1", 10, 5},  // the cap per address
      {"127.0.0.2", 10, 5},
      {"127.0.0.3", 10, 2},  // the cap of all open connections
  };
  std::vector<std::unique_ptr<RawClient>> admitted;
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < c.connections; ++i) {
      clients.push_back(std::make_unique<RawClient>(connectFrom(c.address, front.port())));
    }
    for (int i = 0; i < c.connections; ++i) {
      // A refused connection is closed without an answer.
      trySend(*clients[i], "GET /other HTTP/1.1\r\nHost: a\r\n\r\n");
      if (i < c.admitted) {
        EXPECT_EQ(withoutDate(clients[i]->readBytes(kNotFoundKeepAlive.size() + kDateExtra)), kNotFoundKeepAlive)
            << c.address << " #" << i;
        admitted.push_back(std::move(clients[i]));
      } else {
        EXPECT_EQ(withoutDate(clients[i]->readToEnd()), "") << c.address << " #" << i << " was served";
      }
    }
  }
  ASSERT_TRUE(eventually([&] { return !warnings->taken().empty(); }, 5s));
  EXPECT_THAT(warnings->taken(),
              ElementsAre("Refused 18 client connections in 1s: 8 over the cap of 12 open connections, "
                          "10 over the cap of 5 per address (the last from 127.0.0.3)"));

  // A closed connection gives its place back.
  admitted.erase(admitted.begin());  // one of 127.0.0.1's
  EXPECT_TRUE(eventually([&] {
    RawClient again(connectFrom("127.0.0.1", front.port()));
    again.send("GET /other HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    return withoutDate(again.readToEnd()) == kNotFoundClosing;
  }));
}

TEST(ConnectionCapsTest, AFloodFromOneAddressHoldsNoMoreThanTheCapPerAddress) {
  // Without the caps the front holds a descriptor (and a connection's
  // buffers) for every connection the client opens.
  auto warnings = std::make_shared<Warnings>();
  FrontOptions options;
  options.refusalReportInterval = 2s;
  FrontUnderTest front(reportingTo(warnings, options));
  const std::size_t cap = options.maxConnectionsPerAddress;
  const long before = descriptors();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < 3 * cap; ++i) clients.push_back(std::make_unique<RawClient>(front.port()));
  const long held = static_cast<long>(clients.size());
  EXPECT_TRUE(eventually([&] { return !warnings->taken().empty(); }, 5s));
  const long front_held = descriptors() - before - held;
  EXPECT_LE(front_held, static_cast<long>(cap) + 4) << "the front holds " << front_held << " descriptors";
  EXPECT_THAT(warnings->taken(),
              ElementsAre("Refused 200 client connections in 2s: 0 over the cap of 1000 open connections, "
                          "200 over the cap of 100 per address (the last from 127.0.0.1)"));
  RawClient other(connectFrom("127.0.0.9", front.port()));
  other.send("GET /other HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(withoutDate(other.readToEnd()), kNotFoundClosing);
}

}  // namespace
}  // namespace corvane::http2_front::testing
