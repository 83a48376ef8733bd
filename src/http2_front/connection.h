#pragma once

// One client connection, wired from its components: the client's socket and the
// pump that writes to it, the client handler (protocol detection, and the
// HTTP/1.1 session it hands the connection to), the downstream HTTP/2
// session, the upstream links and the protocol guards. Owns the connection's
// lifetime and its end; the components reach it through ConnectionControl.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http2_front/front_options.h"
#include "http2_front/protocol_guards.h"
#include "http2_front/router.h"

namespace corvane::http2_front::detail {

// A connection as the server sees it, to end it in order when the server stops.
class DrainableConnection {
 public:
  virtual ~DrainableConnection() = default;
  // Finishes the connection without breaking a call: HTTP/2 sends GOAWAY
  // NO_ERROR naming the last stream it took, serves the streams begun and
  // closes once none is left; HTTP/1.1 closes once the request in progress,
  // if any, is answered; a connection still detecting its protocol closes at
  // once. Runs on the connection's executor only.
  virtual void drain() = 0;

 protected:
  DrainableConnection() = default;
  DrainableConnection(const DrainableConnection&) = default;
  DrainableConnection& operator=(const DrainableConnection&) = default;
};

// Serves one accepted client connection until it ends. Every handler of the
// connection runs on the socket's executor, which must not run two of them at
// once (an io_context run by one thread). `router` and `options` must outlive
// the connection's handlers. `admission` is held while the connection is
// open and dropped as soon as it closes (it counts the open connections).
// `heldRequests` is the server's bound on request bytes of unfinished calls;
// without one the connection has its own; the connection's calls count in it
// under `clientAddress`. The connection is returned for
// the server to drain; the server holds it weakly, its handlers keep it alive.
std::shared_ptr<DrainableConnection> serveConnection(boost::asio::ip::tcp::socket socket, const Router& router,
                                                     const FrontOptions& options,
                                                     std::shared_ptr<void> admission = nullptr,
                                                     std::shared_ptr<HeldRequestBytes> heldRequests = nullptr,
                                                     std::string clientAddress = {});

// What the client has the connection do, for its time-outs.
enum class ConnectionActivity {
  Idle,           // nothing begun: no request (HTTP/1.1), no stream open (HTTP/2), no byte yet
  ReadingHeader,  // a request head or HTTP/2 header block (or the preface) has begun and not ended
  Busy,           // anything else: a stream open, a body coming, an answer on its way, the end
};

// The connection as its components see it.
class ConnectionControl {
 public:
  virtual ~ConnectionControl() = default;

  // Keeps the connection alive while an asynchronous handler holds it.
  virtual std::shared_ptr<void> keepAlive() = 0;
  // Whether the connection is closed: handlers that find it so do nothing.
  virtual bool closed() const = 0;
  // Closes the client's socket and every upstream link at once.
  virtual void closeNow() = 0;
  // Lets every session write as far as its socket takes it now.
  virtual void pumpAll() = 0;

  // Bytes for the client that go before anything of the HTTP/2 session
  // (HTTP/1.1 answers, the 101 of an upgrade).
  virtual void sendRaw(std::string_view bytes) = 0;
  // Reads nothing more from the client, and closes once all that is queued
  // for it is written.
  virtual void endAfterWrite() = 0;
  virtual bool readingStopped() const = 0;
  // Bytes queued for the client and not yet taken by its socket.
  virtual std::size_t queuedForClient() const = 0;

 protected:
  ConnectionControl() = default;
  ConnectionControl(const ConnectionControl&) = default;
  ConnectionControl& operator=(const ConnectionControl&) = default;
};

}  // namespace corvane::http2_front::detail
