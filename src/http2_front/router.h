#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace corvane::http2_front {

// Where routed requests go: a server that speaks cleartext HTTP/2 over
// connections that the front opens to it. The front opens one connection per
// client connection (on the first request routed here) and maps the client's
// streams one to one onto it.
class Upstream {
 public:
  virtual ~Upstream() = default;

  // Opens a new connection to the upstream and gives the front's end: a
  // connected, non-blocking stream socket that the caller then owns.
  // Called on the front's threads; must be safe to call concurrently.
  virtual Result<int> connect() = 0;

  // The body of the HTTP 400 answer that a plain HTTP/1.1 request routed here
  // gets (upstreams speak HTTP/2 only).
  virtual std::string http1Refusal() const = 0;
};

// Prefix routes, tried in the order in which they were added; the first route
// whose prefix begins the request path wins. The routes are completed with
// open(); the front dispatches no request before that, so requests that
// arrive earlier wait.
class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route; refused once the router is open.
  Status addRoute(std::string prefix, std::shared_ptr<Upstream> upstream);

  // Marks the routes complete and runs the callbacks of whenOpen(). Later
  // calls do nothing.
  void open();
  bool isOpen() const { return open_.load(std::memory_order_acquire); }

  // Runs `ready` once the router is open: at once (on this thread) when it
  // already is, else on the thread that calls open().
  void whenOpen(std::function<void()> ready);

  // The upstream of the first route whose prefix begins `path`, or null when
  // none does or the router is not open yet. Safe from any thread.
  Upstream* match(std::string_view path) const;

 private:
  struct Route {
    std::string prefix;
    std::shared_ptr<Upstream> upstream;
  };

  mutable std::mutex mutex_;   // guards everything below until open_ is set
  std::vector<Route> routes_;  // read without the lock once open_ is set
  std::vector<std::function<void()>> waiting_;
  std::atomic<bool> open_{false};
};

}  // namespace corvane::http2_front
