#include "http2_front/connection.h"

#include <array>
#include <cstdint>
#include <string>

#include "http2_front/client_handler.h"
#include "http2_front/downstream_session.h"
#include "http2_front/io_pump.h"
#include "http2_front/protocol_guards.h"
#include "http2_front/upstream_link.h"

namespace corvane::http2_front::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Connection final : public ConnectionControl, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Router& router, const FrontOptions& options)
      : socket_(std::move(socket)),
        guards_(options),
        links_(socket_.get_executor(), guards_, down_, *this),
        down_(router, guards_, links_, *this),
        client_(router, guards_, down_, *this) {}

  ~Connection() override { closeNow(); }

  void start() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);  // writes never wait (see writeNow)
    if (ec) return;
    readDown();
  }

  std::shared_ptr<void> keepAlive() override { return shared_from_this(); }
  bool closed() const override { return closed_; }

  void closeNow() override {
    if (closed_) return;
    closed_ = true;
    links_.closeAll();
    down_.close();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // Lets every session write until none has anything more to say (writing
  // on one side may let the other send, window updates for instance).
  void pumpAll() override {
    for (int round = 0; round < 16 && !closed_; ++round) {
      bool wrote = pumpDown();
      wrote |= links_.pump();
      if (!wrote) break;
    }
  }

  void sendRaw(std::string_view bytes) override { downQueued_ += bytes; }

  void endAfterWrite() override {
    stopReading_ = true;
    closeAfterWrite_ = true;
  }

  bool readingStopped() const override { return stopReading_; }

 private:
  void readDown() {
    socket_.async_read_some(asio::buffer(readBuffer_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) {
                                self->onDownEnd();
                                return;
                              }
                              self->client_.onBytes(self->readBuffer_.data(), n);
                              self->pumpAll();
                              if (!self->closed_ && !self->stopReading_) self->readDown();
                            });
  }

  // The client closed its side or the read failed.
  void onDownEnd() {
    stopReading_ = true;
    if (client_.speaksHttp2() || (!downOut_.pending() && downQueued_.empty())) {
      closeNow();
      return;
    }
    closeAfterWrite_ = true;  // an HTTP/1.1 answer is still on its way
    pumpAll();
  }

  // Writes what the client side has to say, as far as the socket takes it
  // now; true when anything was written.
  bool pumpDown() {
    if (downOut_.waiting || closed_) return false;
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
      switch (writeNow(socket_, downOut_)) {
        case Write::Done:
          wrote = true;
          continue;
        case Write::Blocked:
          downOut_.waiting = true;
          socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
            self->downOut_.waiting = false;
            if (self->closed_) return;
            if (ec) {
              self->closeNow();
              return;
            }
            self->pumpAll();
          });
          return true;
        case Write::Failed:
          closeNow();
          return false;
      }
    }
    if (closeAfterWrite_ || down_.finished()) closeNow();
    return wrote;
  }

  // The components refer to one another: each is constructed with references to
  // the others, which are used only once the connection has started.
  tcp::socket socket_;
  ProtocolGuards guards_;
  UpstreamLinks links_;
  DownstreamSession down_;
  ClientHandler client_;

  std::array<uint8_t, kReadChunk> readBuffer_{};
  std::string downQueued_;  // raw bytes that go before anything of the session
  Outbox downOut_;
  bool stopReading_ = false;
  bool closeAfterWrite_ = false;
  bool closed_ = false;
};

}  // namespace

void serveConnection(tcp::socket socket, const Router& router, const FrontOptions& options) {
  std::make_shared<Connection>(std::move(socket), router, options)->start();
}

}  // namespace corvane::http2_front::detail
