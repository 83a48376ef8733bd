/*
 * Lends connections to callers, at most size_ open at once. open_ counts the idle ones, the lent
 * ones and those being dialled, and mutex_ guards it together with the lists. take() reuses an
 * idle connection, dials a new one or waits on freed_; giveBack() ends the loan. dropIdle() and
 * keepOnly() rule connections out, the idle ones at once and the lent ones when they come back.
 */
#include "redis/pool.h"

#include <string>

namespace corvane::redis::detail {

Pool::Pool(std::size_t size, std::chrono::milliseconds timeout, Dialer dialer, ClientStats* stats)
    : size_(size), timeout_(timeout), dialer_(std::move(dialer)), stats_(stats) {}

Result<std::unique_ptr<Connection>> Pool::take(const CallContext& ctx) {
  const Limit limit(ctx, timeout_, "pool timeout after " + std::to_string(timeout_.count()) + "ms");
  std::vector<std::unique_ptr<Connection>> dropped;  // closed after the lock is released
  std::unique_lock lock(mutex_);
  bool waited = false;  // counted once per caller, however often it wakes
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      // stillOpen() comes last, so connections already ruled out are not probed.
      if (connection->generation == generation_ && usable(*connection) && connection->stillOpen()) {
        if (stats_) stats_->connectionTaken();
        inUse_.insert(connection.get());
        return connection;
      }
      dropped.push_back(std::move(connection));
      --open_;
    }
    if (open_ < size_) break;
    if (stats_ && !waited) stats_->waitedForConnection();
    waited = true;
    // Checked after looking for a connection, so a caller woken at its deadline still gets one
    // that is free.
    if (auto reason = limit.exceeded()) {
      if (stats_) stats_->connectionWaitTimedOut();
      return Error::local("redis: waiting for a free connection (all " + std::to_string(size_) +
                          " in use): " + *reason);
    }
    freed_.wait_until(lock, limit.nextCheck());
  }
  // Reserves the slot before unlocking: with size 10 and 9 open, a second caller finds 10 and
  // waits during this dial.
  ++open_;
  // Read before dialling, so a dropIdle() during the dial makes this connection outdated and
  // giveBack() closes it.
  const std::uint64_t generation = generation_;
  lock.unlock();

  auto dialled = dialer_(ctx);
  if (!dialled.ok()) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return dialled.error();
  }
  dialled.value()->generation = generation;
  if (stats_) stats_->connectionTaken();
  lock.lock();
  // The server may have been switched while this connection was dialled.
  if (!usable(*dialled.value())) dialled.value()->retire();
  inUse_.insert(dialled.value().get());
  return dialled;
}

void Pool::giveBack(std::unique_ptr<Connection> connection) {
  if (!connection) return;
  if (stats_) stats_->connectionReturned();
  // Declared before the lock, so it is destroyed after the unlock and closing holds up no other
  // caller.
  std::unique_ptr<Connection> dropped;
  std::lock_guard lock(mutex_);
  inUse_.erase(connection.get());
  if (connection->broken() || connection->generation != generation_ || !usable(*connection)) {
    dropped = std::move(connection);
    --open_;
  } else {
    idle_.push_back(std::move(connection));
  }
  freed_.notify_one();
}

bool Pool::usable(const Connection& connection) const {
  return !connection.retired() && (!only_ || connection.endpoint() == *only_);
}

void Pool::keepOnly(const Endpoint& server) {
  std::vector<std::unique_ptr<Connection>> dropped;
  std::lock_guard lock(mutex_);
  only_ = server;
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (usable(**it)) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(*it));
    it = idle_.erase(it);
    --open_;
  }
  // Given back only under the lock, so none of these ends meanwhile.
  for (Connection* connection : inUse_) {
    if (!usable(*connection)) connection->retire();
  }
  freed_.notify_all();
}

void Pool::dropIdle() {
  std::vector<std::unique_ptr<Connection>> dropped;
  std::lock_guard lock(mutex_);
  ++generation_;
  // Must precede the swap, which empties idle_. Lent connections keep their slots: with 3 idle and
  // 2 lent, open_ goes from 5 to 2.
  open_ -= idle_.size();
  dropped.swap(idle_);
  freed_.notify_all();
}

}  // namespace corvane::redis::detail
