#include "metrics/metrics_http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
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

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string readToEnd(int fd) {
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
  return roundTrip(port, "GET " + target + " HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
}

std::string plain(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class MetricsHttpServerTest : public ::testing::Test {
 protected:
  void start(MetricsHttpOptions options = {}) {
    auto listening = MetricsHttpServer::listen("127.0.0.1", 0, metrics_, readiness_, options);
    ASSERT_TRUE(listening.ok()) << listening.error().message();
    server_ = std::move(listening).value();
  }
  std::uint16_t port() const { return server_->port(); }

  std::optional<Error> storeFailure_;
  ServerMetrics metrics_;
  Readiness readiness_{{{"store", [this](const CallContext&) -> Status {
                           if (storeFailure_) return *storeFailure_;
                           return {};
                         }}},
                       std::chrono::milliseconds(0)};
  std::unique_ptr<MetricsHttpServer> server_;
};

TEST_F(MetricsHttpServerTest, AnswersItsThreePathsAnd404ForEverythingElse) {
  start();
  const std::string notFound = plain("404 Not Found", "404 page not found\n");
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
  for (const auto& c : cases) EXPECT_EQ(roundTrip(port(), c.request), c.answer) << c.request.substr(0, 60);
}

TEST_F(MetricsHttpServerTest, KeepsAConnectionForTheNextRequest) {
  start();
  const int fd = testing::connectToLoopback(port());
  sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: m\r\n\r\nGET /nope HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(readToEnd(fd),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Length: 2\r\n\r\nok" +
                plain("404 Not Found", "404 page not found\n"));
  ::close(fd);
}

TEST_F(MetricsHttpServerTest, ReadinessNamesTheFailingPeerWithoutItsErrorText) {
  start();
  storeFailure_ = Error::fromPeer(grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to store:3001"));
  EXPECT_EQ(get(port(), "/readyz"), plain("503 Service Unavailable", "not ready: store: UNAVAILABLE\n"));
  EXPECT_EQ(get(port(), "/healthz"), plain("200 OK", "ok")) << "the server itself still serves";
  storeFailure_.reset();
  EXPECT_EQ(get(port(), "/readyz"), plain("200 OK", "ok"));
}

TEST_F(MetricsHttpServerTest, ServesWhatWasCountedInTheTextFormatThatPromtoolAccepts) {
  start();
  metrics_.reconfigured(true);
  metrics_.reconfigured(false);
  metrics_.reconfigured(false);
  metrics_.reconfigureFailed("device_lookup");
  metrics_.announced(1);
  metrics_.announced(0);
  metrics_.grpcServed("/corvane.reconfig.v1.Reconfig/Noop", grpc::StatusCode::OK, std::chrono::milliseconds(3));
  const std::string answer = get(port(), "/metrics");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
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
  std::fclose(out);
  const std::string command = "promtool check metrics < " + file + " 2>&1";
  std::FILE* promtool = ::popen(command.c_str(), "r");
  ASSERT_NE(promtool, nullptr);
  std::string said;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, promtool)) > 0;) said.append(buffer, n);
  EXPECT_EQ(::pclose(promtool), 0) << said;
  EXPECT_EQ(said, "");
}

TEST_F(MetricsHttpServerTest, ConnectionsBeyondTheCapAreClosedAndIdleOnesTimeOut) {
  // Without the cap, every idle connection holds a descriptor and a buffer
  // until its time-out; 400 of them are held to 4.
  start({.maxConnections = 4, .maxHeadBytes = 8 * 1024, .timeout = std::chrono::seconds(1)});
  const long before = testing::openDescriptors(::getpid()).value_or(-1);
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) idle.push_back(testing::connectToLoopback(port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server_->openConnections(), 4u);
  // This process holds both ends: 400 client ends plus what the server keeps.
  const long held = testing::openDescriptors(::getpid()).value_or(-1) - before - 400;
  EXPECT_LE(held, 4 + 2) << "the server holds " << held << " descriptors";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(server_->openConnections(), 0u) << "idle connections end at the time-out";
  EXPECT_EQ(get(port(), "/healthz"), plain("200 OK", "ok"));
  for (const int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace corvane::metrics
