/*
 * Serves a few GET paths over HTTP from one background thread. The accept loop asks makeRoomFor
 * about each new client and hands the socket to a MetricsConnection, which then cycles through
 * read, respond and write until an error, a timeout or a request without keep-alive ends it.
 * Connections own themselves through the shared_ptr in their pending handler, while a shared list
 * of plain pointers lets makeRoomFor find one to close. The handlers all run on that one thread,
 * so the list needs no lock; the open count is atomic because other threads may read it.
 */
#include "metrics/metrics_http_server.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <optional>

#include "metrics/readiness.h"
#include "metrics/server_metrics.h"

namespace corvane::metrics {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

http::response<http::string_body> answer(http::status status, std::string contentType, std::string body,
                                         unsigned version, bool keepAlive) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, std::move(contentType));
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(body);
  response.keep_alive(keepAlive);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  response.prepare_payload();
  return response;
}

}  // namespace

// One client connection: requests read and answered one after the other.
class MetricsConnection : public std::enable_shared_from_this<MetricsConnection> {
 public:
  MetricsConnection(tcp::socket socket, boost::asio::ip::address address, ServerMetrics& metrics,
                    Readiness& readiness, const MetricsHttpOptions& options,
                    std::shared_ptr<std::atomic<std::size_t>> open,
                    std::shared_ptr<std::list<MetricsConnection*>> connections)
      : stream_(std::move(socket)),
        address_(std::move(address)),
        metrics_(metrics),
        readiness_(readiness),
        options_(options),
        open_(std::move(open)),
        connections_(std::move(connections)) {
    // Keeping the iterator lets leave() erase this entry without a search; list iterators stay
    // valid while other connections come and go.
    place_ = connections_->insert(connections_->end(), this);
    ++*open_;
  }
  ~MetricsConnection() { leave(); }

  const boost::asio::ip::address& address() const { return address_; }
  // Since when it has waited for a request (the next one on a kept-alive
  // connection, or the rest of one under way); none while it is answered.
  std::optional<std::chrono::steady_clock::time_point> waitingSince() const { return waitingSince_; }

  // Closes the connection to make room for another: it counts no more at
  // once, and ends when its pending operation sees the socket closed.
  void giveWay() {
    // Leaving first frees the place at once, though the object lives on until its aborted read has
    // called onRead.
    leave();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // Starts the wait for one request. A parser handles a single message, so each request gets a new
  // one, while buffer_ stays: it may already hold the first bytes of the next request.
  void read() {
    waitingSince_ = std::chrono::steady_clock::now();
    parser_.emplace();
    parser_->header_limit(options_.maxHeadBytes);
    // A request that carries a body fails the read, and onRead answers it with 400.
    parser_->body_limit(0);
    // One deadline for the whole read, idle time included: a client sending a byte now and then
    // does not extend it.
    stream_.expires_after(options_.timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
  }

 private:
  // Runs once even when both giveWay and the destructor call it; a second pass would erase an
  // invalid iterator and lower the count twice.
  void leave() {
    if (!counted_) return;
    counted_ = false;
    connections_->erase(place_);
    --*open_;
  }

  void onRead(beast::error_code error) {
    // From here until the next read() makeRoomFor passes this connection over, so it is not closed
    // while being answered.
    waitingSince_.reset();
    // Has to precede the error check: the aborted read is none of the errors excluded below and
    // would be answered with 400 on a closed socket.
    if (!counted_) return;  // gave way to another connection
    if (error) {
      // A malformed or oversized request gets its 400; a closed or timed-out
      // connection just ends.
      if (error != http::error::end_of_stream && error != beast::error::timeout &&
          error != boost::asio::error::connection_reset && error != boost::asio::error::eof) {
        // The request may have failed before its version was parsed, so the answer states HTTP/1.1
        // (11) itself and ends the connection.
        write(answer(http::status::bad_request, "text/plain; charset=utf-8", "bad request\n", 11, false));
      }
      return;
    }
    const auto& request = parser_->get();
    write(respond(request));
  }

  http::response<http::string_body> respond(const http::request<http::string_body>& request) {
    const bool keepAlive = request.keep_alive();
    const unsigned version = request.version();
    const std::string_view target(request.target().data(), request.target().size());
    // Drops the query: "/metrics?x=1" gives "/metrics". Without a '?' find returns npos and substr
    // keeps the whole target.
    const std::string_view path = target.substr(0, target.find('?'));
    if (request.method() == http::verb::get) {
      if (path == "/metrics") {
        return answer(http::status::ok, "text/plain; version=0.0.4; charset=utf-8", metrics_.exposition(), version,
                      keepAlive);
      }
      if (path == "/healthz") return answer(http::status::ok, "text/plain; charset=utf-8", "ok", version, keepAlive);
      if (path == "/readyz") {
        const auto failing = readiness_.failingPeers();
        if (failing.empty()) return answer(http::status::ok, "text/plain; charset=utf-8", "ok", version, keepAlive);
        std::string body = "not ready:";
        for (const auto& peer : failing) body += " " + peer + ";";
        // Turns the last ';' into the line end: failing peers store and lambda give "not ready:
        // store; lambda" and a newline. The list is not empty here, so there is always a ';' to
        // replace.
        body.back() = '\n';
        return answer(http::status::service_unavailable, "text/plain; charset=utf-8", body, version, keepAlive);
      }
    }
    // Also reached by known paths asked for with another method, such as POST /metrics.
    return answer(http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n", version, keepAlive);
  }

  void write(http::response<http::string_body> response) {
    // async_write only refers to the message, so the handler shares ownership of it until the
    // write is done.
    auto held = std::make_shared<http::response<http::string_body>>(std::move(response));
    stream_.expires_after(options_.timeout);
    http::async_write(stream_, *held, [self = shared_from_this(), held](beast::error_code error, std::size_t) {
      if (error || !held->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      // The next read starts only after the answer has left, so there is never more than one
      // operation pending and answers keep the order of the requests.
      self->read();
    });
  }

  beast::tcp_stream stream_;
  const boost::asio::ip::address address_;
  beast::flat_buffer buffer_{8 * 1024};
  std::optional<http::request_parser<http::string_body>> parser_;
  ServerMetrics& metrics_;
  Readiness& readiness_;
  // The server's own copy, declared before its io_context and so still there when the last
  // connection is destroyed.
  const MetricsHttpOptions& options_;
  // Shared with the server, not borrowed: its members go before its io_context, whose leftover
  // handlers then destroy connections that still call leave().
  std::shared_ptr<std::atomic<std::size_t>> open_;
  std::shared_ptr<std::list<MetricsConnection*>> connections_;
  std::list<MetricsConnection*>::iterator place_;
  bool counted_ = true;
  std::optional<std::chrono::steady_clock::time_point> waitingSince_;
};


MetricsHttpServer::MetricsHttpServer(ServerMetrics& metrics, Readiness& readiness, MetricsHttpOptions options)
    : metrics_(metrics), readiness_(readiness), options_(options), acceptor_(io_) {}

Result<std::unique_ptr<MetricsHttpServer>> MetricsHttpServer::listen(const std::string& host, std::uint16_t port,
                                                                     ServerMetrics& metrics, Readiness& readiness,
                                                                     MetricsHttpOptions options) {
  std::unique_ptr<MetricsHttpServer> server(new MetricsHttpServer(metrics, readiness, options));
  const std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  beast::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  if (error) return Error::local(where + "not a numeric IP address");
  const tcp::endpoint endpoint(address, port);
  server->acceptor_.open(endpoint.protocol(), error);
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  if (!error) server->acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) server->acceptor_.bind(endpoint, error);
  if (!error) server->acceptor_.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) return Error::local(where + error.message());
  // Asks the socket, since port 0 makes the system choose one.
  server->port_ = server->acceptor_.local_endpoint().port();
  // Queued before the thread starts: run() returns at once when it has no work.
  server->accept();
  server->thread_ = std::thread([s = server.get()] { s->io_.run(); });
  return server;
}

MetricsHttpServer::~MetricsHttpServer() {
  // Ends run() after the handler in progress; the join must finish before the members that
  // handlers use are destroyed. There is no thread to join when listen() failed early.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void MetricsHttpServer::accept() {
  acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (!error) {
      beast::error_code noAddress;
      const tcp::endpoint peer = socket.remote_endpoint(noAddress);
      // remote_endpoint fails when the client has already gone; such a socket is closed like one
      // without room.
      if (noAddress || !makeRoomFor(peer.address())) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<MetricsConnection>(std::move(socket), peer.address(), metrics_, readiness_, options_, open_,
                                            connections_)
            ->read();
      }
    }
    // Accepts the next client whatever became of this one.
    accept();
  });
}

bool MetricsHttpServer::makeRoomFor(const boost::asio::ip::address& address) {
  // The longest-waiting connection among those that `counts`, if any waits.
  const auto longestWaiting = [this](const auto& counts) -> MetricsConnection* {
    MetricsConnection* found = nullptr;
    for (MetricsConnection* connection : *connections_) {
      if (!counts(*connection) || !connection->waitingSince()) continue;
      if (found == nullptr || *connection->waitingSince() < *found->waitingSince()) found = connection;
    }
    return found;
  };
  const auto sameAddress = [&address](const MetricsConnection& c) { return c.address() == address; };
  std::size_t fromAddress = 0;
  for (const MetricsConnection* connection : *connections_) fromAddress += sameAddress(*connection) ? 1 : 0;

  MetricsConnection* giving = nullptr;
  // Checked before the total, so an address at its cap gives up one of its own. With the defaults,
  // a fifth connection from one address replaces one of its four even if only those are open; with
  // 16 open and 3 from this address, any waiting one may go.
  if (fromAddress >= options_.maxConnectionsPerAddress) {
    giving = longestWaiting(sameAddress);
  } else if (connections_->size() >= options_.maxConnections) {
    giving = longestWaiting([](const MetricsConnection&) { return true; });
  } else {
    return true;
  }
  if (giving == nullptr) return false;
  // Removes the entry from connections_, which is why it happens only after the loops over the
  // list.
  giving->giveWay();
  return true;
}

}  // namespace corvane::metrics
