#include "store_client/shared_uploads.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace corvane::storeclient {
namespace {

// How often a waiting follower looks whether its caller went away; its
// deadline wakes it on time by itself.
constexpr std::chrono::milliseconds kCancellationCheck{50};

Error waitEnded(const CallContext& context, const GeneratedFile& file) {
  const auto deadline = context.deadline();
  const std::string what = " while another call made sure of file " + std::string(file.filename);
  if (deadline && CallContext::Clock::now() >= *deadline) {
    return Error::local(grpc::StatusCode::DEADLINE_EXCEEDED, "the call's deadline passed" + what);
  }
  return Error::local(grpc::StatusCode::CANCELLED, "the call was cancelled" + what);
}

}  // namespace

Result<corvane::store::v1::FileInfo> SharedUploads::run(const CallContext& context, const GeneratedFile& file,
                                                        const Work& work, Role* role) {
  const Key key{std::string(file.filename), file.md5, file.contents.size()};
  for (;;) {
    std::unique_lock lock(mutex_);
    auto [at, leading] = flights_.try_emplace(key);
    if (leading) {
      const std::shared_ptr<Flight> flight = at->second = std::make_shared<Flight>();
      lock.unlock();
      if (role != nullptr) *role = Role::Led;
      Result<corvane::store::v1::FileInfo> result = work();
      lock.lock();
      flight->leaderGaveUp = !result.ok() && context.done();
      flight->result = result;
      flights_.erase(key);
      flight->landed.notify_all();
      return result;
    }

    const std::shared_ptr<Flight> flight = at->second;
    if (role != nullptr) *role = Role::Followed;
    ++followers_;
    while (!flight->result) {
      if (context.done()) {
        --followers_;
        if (role != nullptr) *role = Role::StoppedWaiting;
        return waitEnded(context, file);
      }
      auto wake = std::chrono::system_clock::now() + kCancellationCheck;
      if (const auto deadline = context.deadline()) wake = std::min(wake, *deadline);
      flight->landed.wait_until(lock, wake);
    }
    --followers_;
    if (!flight->leaderGaveUp) return *flight->result;
    // The leader's caller went away or ran out of time; ours has not: try again.
  }
}

std::size_t SharedUploads::inFlight() const {
  std::lock_guard lock(mutex_);
  return flights_.size();
}

std::size_t SharedUploads::followers() const {
  std::lock_guard lock(mutex_);
  return followers_;
}

}  // namespace corvane::storeclient
