#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "errors/error.h"

namespace corvane::metrics {

class ServerMetrics;
class Readiness;

// Bounds of the metrics listener, whose clients are scrapers and probes: a
// few at a time, small requests, quick answers.
struct MetricsHttpOptions {
  // Connections served at once; more are closed as soon as they are accepted.
  // A Prometheus server keeps one, a kubelet's probes one or two.
  std::size_t maxConnections = 16;
  // A request's head; no request to this listener needs a body.
  std::uint32_t maxHeadBytes = 8 * 1024;
  // A request must arrive, and its answer leave, within this time; a kept
  // connection with no request for this long is closed.
  std::chrono::seconds timeout{10};
};

// Plain HTTP/1.1 on its own port and thread:
//   GET /metrics  the text exposition format of `metrics`;
//   GET /healthz  200 "ok" while the server serves;
//   GET /readyz   200 "ok" when every peer answered its last check, else 503
//                 naming the failing peers (see Readiness);
// anything else 404.
class MetricsHttpServer {
 public:
  // Listens on `host` (a numeric IP address; "0.0.0.0" for all) at `port`
  // (0 for a free one).
  static Result<std::unique_ptr<MetricsHttpServer>> listen(const std::string& host, std::uint16_t port,
                                                          ServerMetrics& metrics, Readiness& readiness,
                                                          MetricsHttpOptions options = {});
  ~MetricsHttpServer();
  MetricsHttpServer(const MetricsHttpServer&) = delete;
  MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Connections being served now.
  std::size_t openConnections() const { return open_->load(); }

 private:
  MetricsHttpServer(ServerMetrics& metrics, Readiness& readiness, MetricsHttpOptions options);
  void accept();

  ServerMetrics& metrics_;
  Readiness& readiness_;
  const MetricsHttpOptions options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace corvane::metrics
