#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <list>
#include <string>
#include <thread>

#include "errors/error.h"

namespace corvane::metrics {

class ServerMetrics;
class Readiness;
class MetricsConnection;

// Bounds of the metrics listener, whose clients are scrapers and probes: a
// few at a time, small requests, quick answers. No client can lock the
// others out: a new connection over either cap takes the place of a
// connection that waits for its next request (an idle kept-alive one, or
// one whose request is still arriving), the one that has waited longest,
// as nginx reuses idle keep-alive connections when it runs out. A
// connection being answered is never closed for another.
struct MetricsHttpOptions {
  // Connections served at once. A Prometheus server keeps one, a kubelet's
  // probes one or two; each holds a descriptor and a 8 KiB buffer.
  std::size_t maxConnections = 16;
  // Connections from one client address; a new one over it takes the place
  // of that address's own longest-waiting connection, so one address can
  // never hold more than this and push out at most this many of the others'.
  // A node's kubelet (liveness, readiness and start-up probes) and a
  // Prometheus server behind one address need no more; 16 / 4 leaves room
  // for four addresses at once.
  std::size_t maxConnectionsPerAddress = 4;
  // A request's head; no request to this listener needs a body.
  std::uint32_t maxHeadBytes = 8 * 1024;
  // A request must arrive, and its answer leave, within this time; a kept
  // connection with no request for this long is closed.
  std::chrono::seconds timeout{10};
};

// Plain HTTP/1.1 on its own port and thread:
//   GET /metrics  the text exposition format of `metrics`;
//   GET /healthz  200 "ok" while the server serves, waiting for nothing;
//   GET /readyz   200 "ok" when every peer answered its latest check, else
//                 503 naming the failing peers (see Readiness); the checks
//                 run on their own schedule, so this waits for none;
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
  // Makes room for a connection from `address`: true when there is room, if
  // need be by closing a waiting connection; false when every connection
  // that could give way is being answered.
  bool makeRoomFor(const boost::asio::ip::address& address);

  ServerMetrics& metrics_;
  Readiness& readiness_;
  const MetricsHttpOptions options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
  // The connections served now, in no order; used on the listener's thread only.
  std::shared_ptr<std::list<MetricsConnection*>> connections_ =
      std::make_shared<std::list<MetricsConnection*>>();
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace corvane::metrics
