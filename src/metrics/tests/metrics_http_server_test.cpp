/*
 * Runs a real MetricsHttpServer on a loopback port and checks its answers byte for byte, its
 * connection limits and its metrics text. The fixture owns the server and the readiness and
 * metrics objects it is given; a test calls start() first, then talks to port() through raw
 * sockets. The helpers send a request and read until the server closes or a time limit passes, so
 * most requests ask for the connection to be closed. Crowd adds background clients that compete
 * for connection slots while probes are timed from the test's own thread.
 */
#include "metrics/metrics_http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "metrics/readiness.h"
#include "metrics/server_metrics.h"
#include "testing/loopback.h"
#include "testing/process_status.h"
#include "testing/temp_dir.h"

namespace corvane::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives up silently on a failed send, because some tests write to connections the server has
// already closed; what is read afterwards decides the result. MSG_NOSIGNAL makes such a write
// return an error instead of killing the test process with SIGPIPE.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string readToEnd(int fd) {
  // The 20 s apply to each recv, not to the whole read. A time-out ends the loop just as a close
  // does, so a server that wrongly keeps the connection open delays the test but cannot hang it.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string out;
  char buffer[16384];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Sends `request` on a new connection and reads until the server closes it.
std::string roundTrip(std::uint16_t port, std::string_view request) {
  const int fd = testing::connectToLoopback(port);
  sendAll(fd, request);
  std::string answer = readToEnd(fd);
  ::close(fd);
  return answer;
}

std::string get(std::uint16_t port, const std::string& target) {
  // Without "Connection: close" the server could keep the connection for another request, and
  // readToEnd would sit out its time-out.
  return roundTrip(port, "GET " + target + " HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
}

// Builds the complete expected answer, including "Connection: close", so it fits only answers
// after which the server closes an HTTP/1.1 connection. The length comes from the body: "ok" gives
// "Content-Length: 2".
std::string plain(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Asks until the answer is `expected` (readiness changes with the next
// check, not at once), for 20 s at most.
std::string getUntil(std::uint16_t port, const std::string& target, const std::string& expected) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string answer = get(port, target);
  while (answer != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    answer = get(port, target);
  }
  // On a time-out this is the last answer received, so the caller's EXPECT_EQ shows what the
  // server said instead of a bare failure.
  return answer;
}

// Reads until the server closes the connection or `limit` has passed, as a
// probe with that time-out would.
std::string readToEndWithin(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buffer[16384];
  for (;;) {
    // The remaining time is worked out anew before each recv, so a server that trickles bytes
    // cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
    // This must return before the option is set: a zero SO_RCVTIMEO means no time-out at all, and
    // recv could then block forever.
    if (left.count() <= 0) return out;
    // Splits the rest into whole seconds and microseconds: 1,500,000 µs becomes {1, 500000}.
    timeval timeout{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// What a probe with a 1 s time-out (Kubernetes' default) gets on a new
// connection from `source`: the status line, or "" when no answer came.
std::string probe(std::uint16_t port, const std::string& source, const std::string& target) {
  const int fd = testing::connectToLoopback(port, {.source = source});
  sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
  // The second starts once the request is sent, so time spent connecting does not count towards
  // it.
  const std::string answer = readToEndWithin(fd, std::chrono::milliseconds(1000));
  ::close(fd);
  // With no line end in the answer, find gives npos and substr keeps everything, so an empty
  // answer stays "".
  return answer.substr(0, answer.find("\r\n"));
}

// Clients that keep connections open from several loopback addresses, each
// doing what `step` says over and over on a thread of its own, and opening
// a new connection whenever the server closes theirs.
class Crowd {
 public:
  // `step` gets a connected socket and how many steps were taken on it
  // before, and tells whether it is still usable.
  Crowd(std::uint16_t port, int addresses, int perAddress, std::function<bool(int, int)> step) {
    for (int a = 0; a < addresses; ++a) {
      for (int i = 0; i < perAddress; ++i) {
        const std::string source = "127.0.1." + std::to_string(a + 1);
        // Port, source and step are copied because the threads outlive the constructor's
        // arguments. The captured `this` is used for the two atomics, which are initialised before
        // the constructor body starts any thread.
        threads_.emplace_back([this, port, source, step] {
          while (!stop_) {
            int fd = -1;
            try {
              // A refused or failed connection is expected under load. An exception leaving the
              // thread function would end the whole process, so it is caught here and the
              // connection tried again after a pause.
              fd = testing::connectToLoopback(port, {.source = source});
            } catch (const std::exception&) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              continue;
            }
            ++connections_;
            // `turn` restarts at 0 on each new connection, which lets a step send something
            // different first. A false result leads to the close and then to a new connection.
            for (int turn = 0; !stop_ && step(fd, turn); ++turn) {
            }
            ::close(fd);
          }
        });
      }
    }
  }
  // Joining waits for the step in progress on each thread, so a step has to return in bounded
  // time. A crowd local to a test ends before the fixture destroys the server.
  ~Crowd() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  int connections() const { return connections_; }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  std::vector<std::thread> threads_;
};

class MetricsHttpServerTest : public ::testing::Test {
 protected:
  void start(MetricsHttpOptions options = {}) {
    // Waits for the first readiness checks, so that a test asking for /readyz straight away does
    // not depend on how fast they run.
    ASSERT_TRUE(readiness_.awaitFirstChecks(std::chrono::seconds(20)));
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; port()
    // tells which one it was.
    auto listening = MetricsHttpServer::listen("127.0.0.1", 0, metrics_, readiness_, options);
    ASSERT_TRUE(listening.ok()) << listening.error().message();
    server_ = std::move(listening).value();
  }
  // Valid only after start() has succeeded, as server_ is null until then.
  std::uint16_t port() const { return server_->port(); }
  // Waits until the server serves `count` connections, for 20 s at most.
  std::size_t openConnectionsBecome(std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_->openConnections() != count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Returns the count rather than a yes or no, so a failed expectation shows how many
    // connections there were. The loop waits for equality, so it serves for rising and falling
    // counts alike.
    return server_->openConnections();
  }

  // Sets what the "store" check reports from its next run on; nullopt makes it succeed again. The
  // lock is the one the check takes before reading storeFailure_.
  void failStore(std::optional<Error> failure) {
    std::lock_guard lock(mutex_);
    storeFailure_ = std::move(failure);
  }

  // The order of these members matters, as they are destroyed in reverse. server_ goes first,
  // while the metrics_ and readiness_ passed to it still exist, and readiness_ goes before the
  // mutex and failure its check reads.
  std::mutex mutex_;
  std::optional<Error> storeFailure_;
  ServerMetrics metrics_;
  Readiness readiness_{{{"store", [this](const CallContext&) -> Status {
                           std::lock_guard lock(mutex_);
                           if (storeFailure_) return *storeFailure_;
                           return {};
                         }}},
                       std::chrono::milliseconds(10)};
  std::unique_ptr<MetricsHttpServer> server_;
};

TEST_F(MetricsHttpServerTest, AnswersItsThreePathsAnd404ForEverythingElse) {
  start();
  const std::string notFound = plain("404 Not Found", "404 page not found\n");
  // The query string does not affect the path match, and a wrong method gets 404 like an unknown
  // path. A POST with an empty body is merely not found, while one with five body bytes is a bad
  // request. The HTTP/1.0 answer has no Connection header, since closing is the default there. The
  // bad requests do not ask for a close, yet their answers announce one.
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n", plain("200 OK", "ok")},
      {"GET /readyz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n", plain("200 OK", "ok")},
      {"GET /healthz?verbose=1 HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n", plain("200 OK", "ok")},
      {"GET / HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n", notFound},
      {"GET /metrics/x HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n", notFound},
      {"POST /metrics HTTP/1.1\r\nHost: m\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", notFound},
      {"DELETE /healthz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n", notFound},
      {"GET /healthz HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Length: 2\r\n\r\nok"},
      {"POST /healthz HTTP/1.1\r\nHost: m\r\nContent-Length: 5\r\n\r\nhello", plain("400 Bad Request", "bad request\n")},
      {"NONSENSE\r\n\r\n", plain("400 Bad Request", "bad request\n")},
      {"GET /healthz HTTP/1.1\r\nHost: m\r\nX-Filler: " + std::string(9000, 'x') + "\r\n\r\n",
       plain("400 Bad Request", "bad request\n")},
  };
  // Only the first 60 characters label a failure, which keeps the 9000-byte filler out of the
  // output.
  for (const auto& c : cases) EXPECT_EQ(roundTrip(port(), c.request), c.answer) << c.request.substr(0, 60);
}

TEST_F(MetricsHttpServerTest, KeepsAConnectionForTheNextRequest) {
  start();
  const int fd = testing::connectToLoopback(port());
  // Both requests go out in one write, so the server must keep the bytes that follow the first
  // head and answer in order. The first answer lacks "Connection: close"; the second request asks
  // for it, which ends the read.
  sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: m\r\n\r\nGET /nope HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(readToEnd(fd),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Length: 2\r\n\r\nok" +
                plain("404 Not Found", "404 page not found\n"));
  ::close(fd);
}

TEST_F(MetricsHttpServerTest, ReadinessNamesTheFailingPeerWithoutItsErrorText) {
  start();
  // The error text holds an address, while the expected body has only the check's name and the
  // status code. Comparing the whole answer proves that the text does not leak.
  failStore(Error::fromPeer(grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to store:3001")));
  EXPECT_EQ(getUntil(port(), "/readyz", plain("503 Service Unavailable", "not ready: store: UNAVAILABLE\n")),
            plain("503 Service Unavailable", "not ready: store: UNAVAILABLE\n"));
  EXPECT_EQ(get(port(), "/healthz"), plain("200 OK", "ok")) << "the server itself still serves";
  failStore(std::nullopt);
  EXPECT_EQ(getUntil(port(), "/readyz", plain("200 OK", "ok")), plain("200 OK", "ok"));
}

TEST_F(MetricsHttpServerTest, ServesWhatWasCountedInTheTextFormatThatPromtoolAccepts) {
  start();
  // One true and two false calls give "reconfigured" 1 and "unchanged" 2 below; announced(1)
  // counts as "published" and announced(0) as "no_subscriber".
  metrics_.reconfigured(true);
  metrics_.reconfigured(false);
  metrics_.reconfigured(false);
  metrics_.reconfigureFailed("device_lookup");
  metrics_.announced(1);
  metrics_.announced(0);
  // Buckets are cumulative: 3 ms is 0.003 s, above the 0.0025 bound and below 0.005, so the first
  // bucket stays at 0 and the next shows 1.
  metrics_.grpcServed("/corvane.reconfig.v1.Reconfig/Noop", grpc::StatusCode::OK, std::chrono::milliseconds(3));
  const std::string answer = get(port(), "/metrics");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  // The newline after each count is part of the match, so "1" cannot pass for "10". For the
  // process metrics only the TYPE lines are checked, because their values vary from run to run.
  for (const char* line : {
           "corvane_reconfigure_outcomes_total{outcome=\"reconfigured\",step=\"\"} 1\n",
           "corvane_reconfigure_outcomes_total{outcome=\"unchanged\",step=\"\"} 2\n",
           "corvane_reconfigure_outcomes_total{outcome=\"failed\",step=\"device_lookup\"} 1\n",
           "corvane_announcements_total{result=\"published\"} 1\n",
           "corvane_announcements_total{result=\"no_subscriber\"} 1\n",
           "corvane_grpc_server_handled_total{code=\"OK\",method=\"/corvane.reconfig.v1.Reconfig/Noop\"} 1\n",
           "corvane_grpc_server_handling_seconds_bucket{method=\"/corvane.reconfig.v1.Reconfig/Noop\",le=\"0.0025\"} "
           "0\n",
           "corvane_grpc_server_handling_seconds_bucket{method=\"/corvane.reconfig.v1.Reconfig/Noop\",le=\"0.005\"} "
           "1\n",
           "corvane_front_client_connections 0\n",
           "# TYPE process_cpu_seconds_total counter\n",
           "# TYPE process_resident_memory_bytes gauge\n",
           "# TYPE process_open_fds gauge\n",
           "# TYPE process_start_time_seconds gauge\n",
           "# TYPE process_threads gauge\n",
       }) {
    EXPECT_THAT(answer, HasSubstr(line));
  }

  const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
  testing::TempDir dir;
  const std::string file = dir.path() / "metrics.txt";
  std::FILE* out = std::fopen(file.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fwrite(body.data(), 1, body.size(), out);
  // Closing flushes the buffered text, so it must happen before promtool opens the file.
  std::fclose(out);
  // Standard error is merged into the output, so complaints from promtool or the shell end up in
  // `said`.
  const std::string command = "promtool check metrics < " + file + " 2>&1";
  std::FILE* promtool = ::popen(command.c_str(), "r");
  ASSERT_NE(promtool, nullptr);
  std::string said;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, promtool)) > 0;) said.append(buffer, n);
  EXPECT_EQ(::pclose(promtool), 0) << said;
  // Exit status 0 is not enough: any remark printed along with it fails the test too.
  EXPECT_EQ(said, "");
}

TEST_F(MetricsHttpServerTest, ConnectionsBeyondTheCapAreClosedAndIdleOnesTimeOut) {
  // Without the cap, every idle connection holds a descriptor and a buffer
  // until its time-out; 400 of them are held to 4 (each new one takes the
  // place of the one that waited longest).
  start({.maxConnections = 4, .maxHeadBytes = 8 * 1024, .timeout = std::chrono::seconds(2)});
  // Taken after start(), so the server's own listening descriptors are already in the baseline.
  const long before = testing::openDescriptors(::getpid()).value_or(-1);
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) idle.push_back(testing::connectToLoopback(port()));
  EXPECT_EQ(openConnectionsBecome(4), 4u);
  // This process holds both ends: 400 client ends plus what the server keeps.
  const long held = testing::openDescriptors(::getpid()).value_or(-1) - before - 400;
  EXPECT_LE(held, 4 + 2) << "the server holds " << held << " descriptors";
  EXPECT_EQ(openConnectionsBecome(0), 0u) << "idle connections end at the time-out";
  EXPECT_EQ(get(port(), "/healthz"), plain("200 OK", "ok"));
  for (const int fd : idle) ::close(fd);
}

TEST_F(MetricsHttpServerTest, KeptAliveClientsBeyondTheSlotsLockNoProbeOut) {
  start();
  // 24 kept-alive clients from six addresses, 16 slots: each asks for
  // /healthz every 200 ms and keeps its connection between requests.
  const Crowd crowd(port(), 6, 4, [](int fd, int) {
    sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: m\r\n\r\n");
    // The connection stays open after the answer, so this read normally lasts its full 200 ms and
    // thereby sets the pace. If the server closes it, the read ends early, and without an "ok" the
    // client reconnects.
    const std::string answer = readToEndWithin(fd, std::chrono::milliseconds(200));
    return answer.find("\r\n\r\nok") != std::string::npos;
  });
  EXPECT_EQ(openConnectionsBecome(16), 16u) << "the crowd fills every slot";

  // New connections from the crowd's own addresses and from another one.
  for (int round = 0; round < 5; ++round) {
    // The first address belongs to the crowd and already has connections open; the second has none
    // from it.
    for (const std::string source : {"127.0.1.1", "127.0.0.1"}) {
      for (const std::string path : {"/healthz", "/readyz", "/metrics"}) {
        EXPECT_EQ(probe(port(), source, path), "HTTP/1.1 200 OK") << path << " from " << source;
      }
    }
  }
  EXPECT_LE(server_->openConnections(), 16u);
}

TEST_F(MetricsHttpServerTest, SlowRequestHeadsLockNoProbeOut) {
  start();
  // 40 connections from ten addresses, each sending a request head a byte
  // at a time, every 100 ms, never finishing it.
  const Crowd crowd(port(), 10, 4, [](int fd, int turn) {
    // Turn 0 sends the head up to an unfinished header at once; each later turn adds one "a" after
    // 100 ms. The blank line that would end the head never comes. A failed send makes the crowd
    // open a new connection.
    const std::string bytes = turn == 0 ? "GET /healthz HTTP/1.1\r\nHost: m\r\nX-Slow: " : "a";
    std::this_thread::sleep_for(std::chrono::milliseconds(turn == 0 ? 0 : 100));
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0;
  });
  // Gives the slow clients time to connect and occupy the slots before the first probe.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int round = 0; round < 10; ++round) {
    for (const std::string path : {"/healthz", "/readyz"}) {
      EXPECT_EQ(probe(port(), "127.0.0.1", path), "HTTP/1.1 200 OK") << path << " in round " << round;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST_F(MetricsHttpServerTest, AnAddressOverItsCapGivesUpItsOwnLongestWaitingConnection) {
  start({.maxConnections = 16, .maxConnectionsPerAddress = 4});
  std::vector<int> fds;
  for (int i = 0; i < 7; ++i) {
    fds.push_back(testing::connectToLoopback(port(), {.source = "127.0.0.2"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // so that the order of waiting is the order here
  }
  const int other = testing::connectToLoopback(port(), {.source = "127.0.0.3"});
  // Seven connections against a cap of four leave four, and the other address adds one: 5. That is
  // well below the total of 16, so only the cap per address can have closed any.
  EXPECT_EQ(openConnectionsBecome(5), 5u);
  // The first three gave way to the last three; the other address lost nothing.
  for (int i = 0; i < 7; ++i) {
    // For the first three the server's side is already gone. The send may fail, which sendAll
    // ignores, and the read yields "" whether it meets an end of stream or a reset.
    sendAll(fds[i], "GET /healthz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(readToEnd(fds[i]), i < 3 ? "" : plain("200 OK", "ok")) << "connection " << i;
    ::close(fds[i]);
  }
  sendAll(other, "GET /healthz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(readToEnd(other), plain("200 OK", "ok"));
  ::close(other);
}

}  // namespace
}  // namespace corvane::metrics
