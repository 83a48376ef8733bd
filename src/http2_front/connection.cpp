#include "http2_front/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "http2_front/client_handler.h"
#include "http2_front/downstream_session.h"
#include "http2_front/io_pump.h"
#include "http2_front/protocol_guards.h"
#include "http2_front/upstream_link.h"

namespace corvane::http2_front::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Rounds of writing both ways in one pumpAll (see there).
constexpr int kMaxPumpRounds = 16;

class Connection final : public ConnectionControl,
                         public DrainableConnection,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Router& router, const FrontOptions& options, std::shared_ptr<void> admission,
             std::shared_ptr<HeldRequestBytes> heldRequests, std::string clientAddress)
      : socket_(std::move(socket)),
        options_(options),
        admission_(std::move(admission)),
        timer_(socket_.get_executor()),
        guards_(options, &std::chrono::steady_clock::now, std::move(heldRequests), std::move(clientAddress)),
        links_(socket_.get_executor(), guards_, down_, *this),
        down_(router, guards_, links_, *this),
        client_(router, guards_, options, down_, *this) {
    if (options_.stats) options_.stats->clientConnectionOpened();
  }

  ~Connection() override { closeNow(); }

  void start() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);  // writes never wait (see writeNow)
    if (ec) {
      closeNow();
      return;
    }
    watchTime();
    readDown();
  }

  void drain() override {
    if (state_ != State::Open) return;
    moveTo(State::Draining);
    client_.drain();
    // Writes the GOAWAY, or closes a connection that has nothing left to say.
    if (!closed()) proceed();
  }

  std::shared_ptr<void> keepAlive() override { return shared_from_this(); }
  bool closed() const override { return state_ == State::Closed; }

  void closeNow() override {
    if (closed()) return;
    moveTo(State::Closed);
    links_.closeAll();
    down_.close();
    boost::system::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    admission_.reset();
    if (options_.stats) options_.stats->clientConnectionClosed();
  }

  // Lets every session write until none has anything more to say (writing
  // on one side may let the other send, window updates for instance). Each
  // round moves what the sockets take, so a few rounds settle it; the cap
  // keeps one connection from holding its thread when both sides keep
  // having something to say: what is left goes at the connection's next
  // event (bytes read, the socket ready to write, its timer).
  void pumpAll() override {
    for (int round = 0; round < kMaxPumpRounds && !closed(); ++round) {
      bool wrote = pumpDown();
      wrote |= links_.pump();
      if (!wrote) break;
    }
    watchTime();
  }

  void sendRaw(std::string_view bytes) override { downQueued_ += bytes; }

  void endAfterWrite() override { moveTo(State::Ending); }

  bool readingStopped() const override { return state_ == State::Ending || state_ == State::Closed; }

  std::size_t queuedForClient() const override {
    return downQueued_.size() + (downOut_.bytes.size() - downOut_.sent);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Where the connection is in its life. It only moves forward, through moveTo.
  enum class State {
    Open,      // reading and writing
    Draining,  // the server is stopping and told the connection to finish (see drain)
    Ending,    // reads nothing more, and closes once all that is queued for the client is written
    Closed,    // the socket and every upstream link closed: handlers that find it so do nothing
  };

  void moveTo(State next) {
    if (next > state_) state_ = next;
  }

  void readDown() {
    reading_ = true;
    socket_.async_read_some(asio::buffer(readBuffer_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->reading_ = false;
                              if (self->closed()) return;
                              if (ec) {
                                self->onDownEnd();
                                return;
                              }
                              self->client_.onBytes(self->readBuffer_.data(), n);
                              self->proceed();
                            });
  }

  // Writes what there is to write and lets the client handler go on with
  // what it has read as far as the client takes the answers; then reads
  // more, unless the client handler wants none for now (it is resumed when
  // the client takes what is queued for it).
  void proceed() {
    do {
      pumpAll();
    } while (!closed() && client_.resume());
    if (!readingStopped() && !reading_ && client_.wantsBytes()) readDown();
  }

  // ---- time-outs ----

  // Notes when the connection became idle, began a header block or stopped
  // getting its bytes taken, and arms the timer for the first deadline.
  void watchTime() {
    if (closed()) return;
    const Clock::time_point now = Clock::now();
    const ClientHandler::Activity activity = client_.activity();
    const uint64_t headers = client_.headersBegun();
    const bool newHeaders = headers != headersSeen_;
    headersSeen_ = headers;
    const auto since = [&](std::optional<Clock::time_point>& start, bool on, bool restart) {
      if (!on) {
        start.reset();
      } else if (!start || restart) {
        start = now;
      }
    };
    since(idleSince_, activity == ClientHandler::Activity::Idle, newHeaders);
    since(headerSince_, activity == ClientHandler::Activity::ReadingHeader, newHeaders);
    since(stallSince_, downOut_.waiting, written_ != writtenSeen_);
    writtenSeen_ = written_;
    progressSince_ = down_.oldestRequestProgress();

    Clock::time_point deadline = Clock::time_point::max();
    for (const auto& [start, timeout] : deadlines()) {
      if (start && timeout.count() > 0) deadline = std::min(deadline, *start + timeout);
    }
    // A timer armed for earlier stays: when it fires it finds what is due, if anything.
    if (deadline == Clock::time_point::max() || (timerArmed_ && timerDeadline_ <= deadline)) return;
    timerArmed_ = true;
    timerDeadline_ = deadline;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), generation = ++timerGeneration_](boost::system::error_code ec) {
      if (ec || self->closed() || generation != self->timerGeneration_) return;
      self->timerArmed_ = false;
      self->onTimer();
    });
  }

  std::array<std::pair<const std::optional<Clock::time_point>&, std::chrono::milliseconds>, 4> deadlines() const {
    return {{{stallSince_, options_.writeStallTimeout},
             {headerSince_, options_.headerReadTimeout},
             {idleSince_, options_.idleTimeout},
             {progressSince_, options_.requestProgressTimeout}}};
  }

  void onTimer() {
    const Clock::time_point now = Clock::now();
    const auto due = [&](const std::optional<Clock::time_point>& start, std::chrono::milliseconds timeout) {
      return start && timeout.count() > 0 && now >= *start + timeout;
    };
    if (due(stallSince_, options_.writeStallTimeout)) {
      guards_.endingConnection(Guard::WriteStall);
      closeNow();  // a GOAWAY would wait behind the bytes the client does not take
      return;
    }
    if (due(progressSince_, options_.requestProgressTimeout)) {
      down_.resetStalledRequests(now - options_.requestProgressTimeout);  // the connection goes on
    }
    if (due(headerSince_, options_.headerReadTimeout)) {
      guards_.endingConnection(Guard::HeaderTimeout);
      client_.onHeaderTimeout();
    } else if (due(idleSince_, options_.idleTimeout)) {
      guards_.endingConnection(Guard::IdleTimeout);
      client_.onIdleTimeout();
    }
    pumpAll();  // writes what the time-out has to say, and arms the timer again
  }

  // The client closed its side or the read failed.
  void onDownEnd() {
    if (client_.speaksHttp2() || (!downOut_.pending() && downQueued_.empty())) {
      closeNow();
      return;
    }
    moveTo(State::Ending);  // an HTTP/1.1 answer is still on its way
    pumpAll();
  }

  // Writes what the client side has to say, as far as the socket takes it
  // now; true when anything was written.
  bool pumpDown() {
    if (downOut_.waiting || closed()) return false;
    bool wrote = false;
    for (;;) {
      if (!downOut_.pending()) {
        downOut_.bytes.swap(downQueued_);
        downQueued_.clear();
        if (!down_.takeFrames(downOut_.bytes)) {
          closeNow();
          return false;
        }
        if (!downOut_.pending()) break;
      }
      const std::size_t unsent = downOut_.bytes.size() - downOut_.sent;
      const Write result = writeNow(socket_, downOut_);
      written_ += result == Write::Done ? unsent : unsent - (downOut_.bytes.size() - downOut_.sent);
      switch (result) {
        case Write::Done:
          wrote = true;
          continue;
        case Write::Blocked:
          downOut_.waiting = true;
          socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
            self->downOut_.waiting = false;
            if (self->closed()) return;
            if (ec) {
              self->closeNow();
              return;
            }
            self->proceed();
          });
          return true;
        case Write::Failed:
          closeNow();
          return false;
      }
    }
    if (state_ == State::Ending || down_.finished()) closeNow();
    return wrote;
  }

  // The components refer to one another: each is constructed with references to
  // the others, which are used only once the connection has started.
  tcp::socket socket_;
  const FrontOptions& options_;
  std::shared_ptr<void> admission_;
  asio::steady_timer timer_;
  ProtocolGuards guards_;
  UpstreamLinks links_;
  DownstreamSession down_;
  ClientHandler client_;

  std::array<uint8_t, kReadChunk> readBuffer_{};
  std::string downQueued_;  // raw bytes that go before anything of the session
  Outbox downOut_;
  State state_ = State::Open;
  bool reading_ = false;  // a read is under way

  std::optional<Clock::time_point> idleSince_;
  std::optional<Clock::time_point> headerSince_;
  std::optional<Clock::time_point> stallSince_;
  std::optional<Clock::time_point> progressSince_;  // of the request that has waited longest for its next bytes
  uint64_t headersSeen_ = 0;
  uint64_t written_ = 0;  // bytes written to the client so far
  uint64_t writtenSeen_ = 0;
  bool timerArmed_ = false;
  Clock::time_point timerDeadline_;
  uint64_t timerGeneration_ = 0;
};

}  // namespace

std::shared_ptr<DrainableConnection> serveConnection(tcp::socket socket, const Router& router,
                                                     const FrontOptions& options, std::shared_ptr<void> admission,
                                                     std::shared_ptr<HeldRequestBytes> heldRequests,
                                                     std::string clientAddress) {
  auto connection = std::make_shared<Connection>(std::move(socket), router, options, std::move(admission),
                                                 std::move(heldRequests), std::move(clientAddress));
  connection->start();
  return connection;
}

}  // namespace corvane::http2_front::detail
