#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"
#include "http2_front/front_options.h"
#include "http2_front/listener.h"
#include "http2_front/router.h"

namespace corvane::http2_front {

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

  // Stops serving without breaking a call: closes the listener as close()
  // does (new connections are refused, so a balancer sends them elsewhere),
  // then has every open connection finish. An HTTP/2 connection gets GOAWAY
  // NO_ERROR naming the last stream it took, serves the streams already
  // begun and closes once it has none; an HTTP/1.1 connection closes once
  // the request in progress, if any, is answered; one still detecting its
  // protocol closes at once. Waits until every connection is closed or
  // `timeout` has passed, and gives how many are still open (0: all closed);
  // those go on finishing. Not to be called from the server's own threads.
  std::size_t drain(std::chrono::milliseconds timeout);

 private:
  struct State;

  explicit Http2Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace corvane::http2_front
