#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"
#include "http2_front/listener.h"
#include "http2_front/router.h"

namespace corvane::http2_front {

// Bounds of the front. The defaults are the production values; every HTTP/2
// setting not named here stays at nghttp2's default, and there are no read,
// write or idle time-outs.
struct FrontOptions {
  // Threads serving connections (each connection runs on one at a time).
  int threads = 2;
  // SETTINGS_MAX_CONCURRENT_STREAMS: streams a client may have open on one
  // connection; nghttp2 refuses streams beyond it.
  uint32_t maxConcurrentStreams = 250;
  // SETTINGS_MAX_HEADER_LIST_SIZE: the decoded size of a request's header
  // list (each field counts its name, its value and 32); a larger request is
  // answered 431 and not passed on. Also the bound on an HTTP/1.1 request's
  // header block.
  uint32_t maxHeaderListBytes = 1 << 20;
  // The bound on an HTTP/1.1 request body, which is held whole (the body of an
  // h2c upgrade request becomes the body of stream 1); a larger one is
  // answered 413.
  std::size_t maxHttp1BodyBytes = 1 << 20;
  // Rapid-reset guard: a client may reset streams whose answer is not yet
  // complete resetBurst times at once, regaining resetsPerSecond per second;
  // one more reset ends the connection with GOAWAY ENHANCE_YOUR_CALM.
  uint32_t resetBurst = 1000;
  double resetsPerSecond = 33;
};

// A cleartext HTTP/2 server in front of the router's upstreams. It accepts
// HTTP/2 with prior knowledge, the HTTP/1.1 upgrade to h2c, and plain
// HTTP/1.1. HTTP/2 requests that match a route are passed to that route's
// upstream stream for stream: headers, data, trailers and resets unchanged,
// with flow control end to end. Requests that match no route get 404; plain
// HTTP/1.1 requests that match one get 400 with the upstream's refusal text.
class Http2Server {
 public:
  // Told when serving ends other than by close(), with the accept error.
  using ServeErrorHandler = std::function<void(const Error&)>;

  // Serves `listener` from now on, on `options.threads` background threads.
  // Connections are accepted once the router is open (until then they wait
  // in the listen backlog).
  static Result<std::unique_ptr<Http2Server>> start(Listener listener, std::shared_ptr<Router> router,
                                                    ServeErrorHandler onServeError, FrontOptions options = {});

  // Stops serving: closes the listener and every connection, and joins the threads.
  ~Http2Server();

  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  // The port the listener is bound to.
  uint16_t port() const;

  // Stops accepting connections: an orderly close, which the serve error
  // handler is not told of. Connections already accepted go on being served.
  void close();

 private:
  struct State;

  explicit Http2Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace corvane::http2_front
