#include "peer_call/blocking_work.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace corvane {

namespace {

// Started at first use and never stopped: tasks may still be queued while
// the process exits.
boost::asio::thread_pool& pool() {
  static auto* const threads = new boost::asio::thread_pool(kBlockingWorkThreads);
  return *threads;
}

}  // namespace

void MoveToBlockingWork::await_suspend(std::coroutine_handle<> task) const {
  boost::asio::post(pool(), [task] { task.resume(); });
}

}  // namespace corvane
