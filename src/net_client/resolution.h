#pragma once

// Host name resolution that a caller can stop waiting for.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::netclient {

// One lookup of a host and port, run on a thread of its own so that a slow
// resolver cannot hold the caller past its deadline; an answer that comes
// after the caller gave up is dropped with the last reference.
class Resolution {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Resolution> start(const std::string& host, const std::string& port);

  // Waits until the answer is in (true) or `until` has passed (false).
  bool waitUntil(Clock::time_point until);
  // The answer; only once waitUntil gave true.
  const boost::system::error_code& error() const { return error_; }
  const std::vector<boost::asio::ip::tcp::endpoint>& endpoints() const { return endpoints_; }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  boost::system::error_code error_;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
};

}  // namespace corvane::netclient
