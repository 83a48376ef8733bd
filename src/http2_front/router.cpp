/*
 * Collects prefix routes under a mutex until opening freezes them; from then on lookups read them
 * without locking.
 */
#include "http2_front/router.h"

namespace corvane::http2_front {

Status Router::addRoute(std::string prefix, std::shared_ptr<Upstream> upstream) {
  std::lock_guard lock(mutex_);
  if (open_.load(std::memory_order_relaxed)) {
    return Error::local("route \"" + prefix + "\" added after the router was opened");
  }
  if (!upstream) return Error::local("route \"" + prefix + "\" has no upstream");
  routes_.push_back(Route{std::move(prefix), std::move(upstream)});
  return Status::success();
}

void Router::open() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    if (open_.load(std::memory_order_relaxed)) return;
    // Pairs with the acquire load in isOpen(): a thread that sees true also sees every route
    // added.
    open_.store(true, std::memory_order_release);
    ready.swap(waiting_);
  }
  // Run outside the lock, since a callback that calls whenOpen() or addRoute() would otherwise
  // deadlock.
  for (auto& callback : ready) callback();
}

void Router::whenOpen(std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (!open_.load(std::memory_order_relaxed)) {
      waiting_.push_back(std::move(ready));
      return;
    }
  }
  ready();
}

Upstream* Router::match(std::string_view path) const {
  if (!isOpen()) return nullptr;
  // With "/a" added before "/a/b", the path "/a/b/c" goes to "/a", however much longer the other
  // match.
  for (const Route& route : routes_) {
    if (path.starts_with(route.prefix)) return route.upstream.get();
  }
  return nullptr;
}

}  // namespace corvane::http2_front
