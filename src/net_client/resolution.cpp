/*
 * Runs the blocking lookup on a detached thread, which stores its answer under the mutex and wakes
 * waitUntil. That thread holds a reference too, so the state lives until both sides are done.
 */
#include "net_client/resolution.h"

#include <boost/asio/io_context.hpp>
#include <thread>
#include <utility>

namespace corvane::netclient {

std::shared_ptr<Resolution> Resolution::start(const std::string& host, const std::string& port) {
  auto state = std::make_shared<Resolution>();
  std::thread([state, host, port] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code error;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    for (const auto& entry : resolver.resolve(host, port, error)) endpoints.push_back(entry.endpoint());
    // Taken only after the lookup, so a waiter can time out meanwhile.
    std::lock_guard lock(state->mutex_);
    state->error_ = error;
    state->endpoints_ = std::move(endpoints);
    state->finished_ = true;
    state->done_.notify_all();
  }).detach();
  return state;
}

bool Resolution::waitUntil(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  // The predicate also covers an answer that came before the wait.
  return done_.wait_until(lock, until, [this] { return finished_; });
}

}  // namespace corvane::netclient
