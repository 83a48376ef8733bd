/*
 * Lets one call do the work for a file while others wanting it wait for the result. The mutex
 * guards the map, the follower count and the fields of each flight, and is released before every
 * co_await. The leader stores its result, removes the flight and takes the list of waiters in one
 * locked step, then wakes them. Followers keep the flight alive through their own shared_ptr, so
 * they can read the result after it has left the map.
 */
#include "store_client/shared_uploads.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace corvane::storeclient {
namespace {

// How often a waiting follower looks whether its caller went away; its
// deadline wakes it on time by itself.
constexpr std::chrono::milliseconds kCancellationCheck{50};

// The deadline is tested first, so a call that was cancelled and is also past its deadline reports
// DEADLINE_EXCEEDED.
Error waitEnded(const CallContext& context, const GeneratedFile& file) {
  const auto deadline = context.deadline();
  const std::string what = " while another call made sure of file " + std::string(file.filename);
  if (deadline && CallContext::Clock::now() >= *deadline) {
    return Error::local(grpc::StatusCode::DEADLINE_EXCEEDED, "the call's deadline passed" + what);
  }
  return Error::local(grpc::StatusCode::CANCELLED, "the call was cancelled" + what);
}

}  // namespace

Task<Result<corvane::store::v1::FileInfo>> SharedUploads::run(const CallContext& context, const GeneratedFile& file,
                                                              const Work& work, Role* role) {
  const Key key{std::string(file.filename), file.md5, file.contents.size()};
  for (;;) {
    std::shared_ptr<Flight> flight;
    bool leading = false;
    {
      std::lock_guard lock(mutex_);
      // A new entry starts as a null pointer and is filled before the lock is released, so no
      // other call sees it null.
      auto [at, first] = flights_.try_emplace(key);
      leading = first;
      if (leading) at->second = std::make_shared<Flight>();
      flight = at->second;
      if (!leading) ++followers_;
    }
    if (role != nullptr) *role = leading ? Role::Led : Role::Followed;

    if (leading) {
      Result<corvane::store::v1::FileInfo> result = co_await work();
      std::vector<std::shared_ptr<WakeUp>> waiting;
      {
        std::lock_guard lock(mutex_);
        // A success counts even if the leader's context ended meanwhile.
        flight->leaderGaveUp = !result.ok() && context.done();
        flight->result = result;
        flights_.erase(key);
        waiting.swap(flight->waiting);
      }
      for (const auto& wait : waiting) wait->wake();
      co_return result;
    }

    // A follower: woken when the flight ends, and every kCancellationCheck
    // to see whether its caller went away.
    for (;;) {
      auto wait = std::make_shared<WakeUp>();
      {
        std::lock_guard lock(mutex_);
        // Testing for the result and joining the waiters under one lock means the leader cannot
        // finish in between and leave this wait unwoken.
        if (flight->result) break;
        if (context.done()) {
          --followers_;
          if (role != nullptr) *role = Role::StoppedWaiting;
          co_return waitEnded(context, file);
        }
        flight->waiting.push_back(wait);
      }
      auto wake = std::chrono::system_clock::now() + kCancellationCheck;
      if (const auto deadline = context.deadline()) wake = std::min(wake, *deadline);
      if (co_await WakeUp::until(wait, wake)) continue;
      std::lock_guard lock(mutex_);
      std::erase(flight->waiting, wait);
    }
    {
      std::lock_guard lock(mutex_);
      // Counted down on each round, since a retry may lead, or counts itself again as a follower.
      --followers_;
      if (!flight->leaderGaveUp) co_return *flight->result;
    }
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
