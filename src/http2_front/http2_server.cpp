#include "http2_front/http2_server.h"


#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http2_front/connection.h"
#include "http2_front/memory_release.h"

namespace corvane::http2_front {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The client connections open now, in all and by address. Each admitted
// connection holds a ticket, which gives its place back when the connection
// closes; the tickets may outlive the server.
class Admission : public std::enable_shared_from_this<Admission> {
 public:
  enum class Verdict { Admitted, OverTotal, OverAddress };

  Admission(std::size_t total, std::size_t perAddress) : maxTotal_(total), maxPerAddress_(perAddress) {}

  // A ticket for a connection from `address`, or why there is none.
  std::pair<Verdict, std::shared_ptr<void>> admit(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    if (open_ >= maxTotal_) return {Verdict::OverTotal, nullptr};
    std::size_t& fromAddress = byAddress_[address];
    if (fromAddress >= maxPerAddress_) {
      if (fromAddress == 0) byAddress_.erase(address);
      return {Verdict::OverAddress, nullptr};
    }
    ++fromAddress;
    ++open_;
    return {Verdict::Admitted, std::shared_ptr<void>(nullptr, [self = shared_from_this(), address](void*) {
              self->release(address);
            })};
  }

 private:
  void release(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    --open_;
    auto it = byAddress_.find(address);
    if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
  }

  const std::size_t maxTotal_;
  const std::size_t maxPerAddress_;
  std::mutex mutex_;
  std::size_t open_ = 0;
  std::map<asio::ip::address, std::size_t> byAddress_;
};

// An IPv4 client of an IPv6 listener counts as the IPv4 address it is.
asio::ip::address clientAddress(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + "s";
  return std::to_string(duration.count()) + "ms";
}

}  // namespace

struct Http2Server::State : std::enable_shared_from_this<Http2Server::State> {
  // One io_context per thread, each run by its thread alone: a connection
  // stays on the context it was accepted on, so its handlers never run
  // concurrently and no handler wakes a second thread.
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };

  State(std::shared_ptr<Router> r, ServeErrorHandler handler, FrontOptions o, std::string a, uint16_t p)
      : router(std::move(r)),
        options(o),
        onServeError(std::move(handler)),
        address(std::move(a)),
        port(p),
        loops(makeLoops(o.threads)),
        acceptor(loops.front()->io),
        retry(loops.front()->io),
        report(loops.front()->io),
        trim(loops.front()->io),
        admission(std::make_shared<Admission>(o.maxConnections, o.maxConnectionsPerAddress)),
        heldRequests(std::make_shared<detail::HeldRequestBytes>(o)) {}

  static std::vector<std::unique_ptr<Loop>> makeLoops(int count) {
    std::vector<std::unique_ptr<Loop>> made;
    for (int i = 0; i < count; ++i) made.push_back(std::make_unique<Loop>());
    return made;
  }

  // Declared before the I/O objects: connections refer to them until the
  // io_contexts, destroyed first, drop the connections' handlers.
  std::shared_ptr<Router> router;
  const FrontOptions options;
  ServeErrorHandler onServeError;
  const std::string address;
  const uint16_t port;

  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t nextLoop = 0;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  asio::steady_timer report;  // of refused connections
  asio::steady_timer trim;    // giving back the memory of bursts of held request bytes
  int trimsDue = 0;           // on the trim timer's handler only
  const std::shared_ptr<Admission> admission;
  const std::shared_ptr<detail::HeldRequestBytes> heldRequests;  // shared by all connections

  std::mutex mutex;  // guards the acceptor, the timers and the fields below
  bool closed = false;
  std::chrono::milliseconds backoff{0};
  // Connections refused since the last report, and the address of the last.
  std::size_t refusedOverTotal = 0;
  std::size_t refusedOverAddress = 0;
  std::string lastRefused;
  bool reportDue = false;  // the report timer is armed

  // The connections open now, for drain(): each is entered when accepted
  // and removed when it closes (when its admission ticket is dropped). The
  // connection is held weakly: its own handlers keep it alive.
  struct Tracked {
    asio::any_io_executor executor;  // the connection's loop, where it may be told to drain
    std::weak_ptr<detail::DrainableConnection> connection;  // set once it has started
  };
  std::mutex connectionsMutex;  // guards the fields below; taken after `mutex`, never before
  std::condition_variable connectionClosed;
  std::map<uint64_t, Tracked> connections;
  uint64_t nextConnectionId = 0;

  void acceptNext() {
    std::lock_guard lock(mutex);
    acceptLocked();
  }

  void acceptLocked() {
    if (closed) return;
    asio::io_context& io = loops[nextLoop++ % loops.size()]->io;
    acceptor.async_accept(io, [weak = weak_from_this()](boost::system::error_code ec, tcp::socket socket) {
      if (auto self = weak.lock()) self->accepted(ec, std::move(socket));
    });
  }

  void accepted(boost::system::error_code ec, tcp::socket socket) {
    std::unique_lock lock(mutex);
    if (closed) return;
    if (!ec) {
      backoff = std::chrono::milliseconds(0);
      boost::system::error_code ignored;
      const tcp::endpoint peer = socket.remote_endpoint(ignored);
      if (ignored) {  // gone already
        acceptLocked();
        return;
      }
      const asio::ip::address client = clientAddress(peer);
      auto [verdict, ticket] = admission->admit(client);
      if (verdict != Admission::Verdict::Admitted) {
        socket.close(ignored);  // at once: a connection over the caps holds nothing
        refusedLocked(verdict, client);
        acceptLocked();
        return;
      }
      socket.set_option(tcp::no_delay(true), ignored);
      // The connection starts on its own loop's thread.
      const auto executor = socket.get_executor();
      const uint64_t id = track(executor, ticket);
      asio::post(executor, [socket = std::move(socket), ticket = std::move(ticket), this, id,
                            address = client.to_string()]() mutable {
        std::shared_ptr<detail::DrainableConnection> connection = detail::serveConnection(
            std::move(socket), *router, options, std::move(ticket), heldRequests, std::move(address));
        std::lock_guard connectionsLock(connectionsMutex);
        if (auto it = connections.find(id); it != connections.end()) it->second.connection = connection;
      });
      acceptLocked();
      return;
    }
    if (temporary(ec)) {
      // Out of descriptors or memory, or the peer gave up: wait and go on, as
      // long-lived servers do, rather than stop serving.
      backoff =
          backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      retry.expires_after(backoff);
      retry.async_wait([weak = weak_from_this()](boost::system::error_code waitError) {
        if (waitError) return;
        if (auto self = weak.lock()) self->acceptNext();
      });
      return;
    }
    closed = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    lock.unlock();
    if (onServeError) onServeError(Error::local("accept tcp " + address + ": " + ec.message()));
  }

  // Counts a refused connection; the first of a burst arms the report,
  // which tells of the whole burst in one line.
  void refusedLocked(Admission::Verdict verdict, const asio::ip::address& client) {
    const bool overTotal = verdict == Admission::Verdict::OverTotal;
    ++(overTotal ? refusedOverTotal : refusedOverAddress);
    if (options.stats) {
      options.stats->closedByGuard(
          detail::guardName(overTotal ? detail::Guard::ConnectionCap : detail::Guard::PerAddressCap));
    }
    lastRefused = client.to_string();
    if (reportDue || !options.warn) return;
    reportDue = true;
    report.expires_after(options.refusalReportInterval);
    report.async_wait([weak = weak_from_this()](boost::system::error_code waitError) {
      if (waitError) return;
      if (auto self = weak.lock()) self->reportRefused();
    });
  }

  void reportRefused() {
    std::unique_lock lock(mutex);
    reportDue = false;
    const std::size_t refused = refusedOverTotal + refusedOverAddress;
    if (refused == 0) return;
    const std::string line = "Refused " + std::to_string(refused) + " client connection" + (refused == 1 ? "" : "s") +
                             " in " + durationText(options.refusalReportInterval) + ": " +
                             std::to_string(refusedOverTotal) + " over the cap of " +
                             std::to_string(options.maxConnections) + " open connections, " +
                             std::to_string(refusedOverAddress) + " over the cap of " +
                             std::to_string(options.maxConnectionsPerAddress) + " per address (the last from " +
                             lastRefused + ")";
    refusedOverTotal = 0;
    refusedOverAddress = 0;
    lock.unlock();
    options.warn(line);
  }

  // Every memoryTrimInterval: after a burst of held request bytes that has
  // been given back, has the allocator return free memory to the system,
  // now and once more at the next look (see FrontOptions).
  void watchMemory() {
    if (options.memoryTrimInterval.count() <= 0) return;
    std::lock_guard lock(mutex);
    if (closed) return;
    trim.expires_after(options.memoryTrimInterval);
    trim.async_wait([weak = weak_from_this()](boost::system::error_code waitError) {
      if (waitError) return;
      auto self = weak.lock();
      if (!self) return;
      const std::size_t peak = self->heldRequests->takePeak();
      if (peak >= self->options.memoryTrimAfterBytes && self->heldRequests->held() <= peak / 2) self->trimsDue = 2;
      if (self->trimsDue > 0) {
        --self->trimsDue;
        detail::releaseFreeMemory();
      }
      self->watchMemory();
    });
  }

  static bool temporary(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
      case EINTR:
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
      case ECONNRESET:
      case ECONNABORTED:
      case EAGAIN:
      case ETIMEDOUT:
      case EPROTO:
        return true;
      default:
        return false;
    }
  }

  // Enters a connection being admitted among the open ones; its ticket now
  // also removes it from them when the connection drops it.
  uint64_t track(const asio::any_io_executor& executor, std::shared_ptr<void>& ticket) {
    std::lock_guard lock(connectionsMutex);
    const uint64_t id = nextConnectionId++;
    connections.emplace(id, Tracked{executor, {}});
    ticket = std::shared_ptr<void>(nullptr, [admitted = std::move(ticket), weak = weak_from_this(), id](void*) mutable {
      admitted.reset();
      if (auto self = weak.lock()) self->untrack(id);
    });
    return id;
  }

  void untrack(uint64_t id) {
    std::lock_guard lock(connectionsMutex);
    connections.erase(id);
    connectionClosed.notify_all();
  }

  std::size_t drain(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // accepted() enters connections under `mutex` and only while the server is
    // not closed: once close() has returned, every connection that will ever
    // be open is among those entered.
    close();
    std::unique_lock lock(connectionsMutex);
    for (const auto& [id, tracked] : connections) {
      // A connection's start was posted to its loop when it was entered here,
      // so this handler, posted later to the same loop, finds it started.
      asio::post(tracked.executor, [weak = weak_from_this(), id = id] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<detail::DrainableConnection> connection;
        {
          std::lock_guard connectionsLock(self->connectionsMutex);
          if (auto it = self->connections.find(id); it != self->connections.end()) {
            connection = it->second.connection.lock();
          }
        }
        if (connection) connection->drain();
      });
    }
    connectionClosed.wait_until(lock, deadline, [this] { return connections.empty(); });
    return connections.size();
  }

  void close() {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    trim.cancel();
  }
};

Result<std::unique_ptr<Http2Server>> Http2Server::start(Listener listener, std::shared_ptr<Router> router,
                                                        ServeErrorHandler onServeError, FrontOptions options) {
  if (!router) return Error::local("the HTTP/2 front needs a router");
  options.threads = std::max(1, options.threads);
  if (options.stats) options.stats->guardsKnown(detail::connectionGuardNames(), detail::streamGuardNames());
  auto state =
      std::make_shared<State>(std::move(router), std::move(onServeError), options, listener.address(), listener.port());
  boost::system::error_code ec;
  state->acceptor.assign(listener.isIpv6() ? tcp::v6() : tcp::v4(), listener.fd(), ec);
  if (ec) return Error::local("serve tcp " + listener.address() + ": " + ec.message());
  listener.release();
  for (auto& loop : state->loops) loop->thread = std::thread([io = &loop->io] { io->run(); });
  state->watchMemory();
  state->router->whenOpen([weak = std::weak_ptr<State>(state)] {
    if (auto self = weak.lock()) self->acceptNext();
  });
  return std::unique_ptr<Http2Server>(new Http2Server(std::move(state)));
}

Http2Server::~Http2Server() {
  state_->close();
  for (auto& loop : state_->loops) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : state_->loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

uint16_t Http2Server::port() const { return state_->port; }

void Http2Server::close() { state_->close(); }

std::size_t Http2Server::drain(std::chrono::milliseconds timeout) { return state_->drain(timeout); }

}  // namespace corvane::http2_front
