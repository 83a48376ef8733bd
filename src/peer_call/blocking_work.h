#pragma once

#include <coroutine>

namespace corvane {

// The threads that run what still blocks a thread while it waits (an upload
// streamed to the Store, a publication to Redis), so that it never holds one
// of the threads that resume tasks: a task that co_awaits
// moveToBlockingWork() goes on on one of them.
//
// kBlockingWorkThreads bounds them. What runs there waits on a peer within
// the incoming call's deadline (uploads) or the Redis client's own time-outs,
// and is rare next to the reads of a reconfiguration (a file is uploaded
// once; a device is announced only when its configuration changes), so 8 is
// many times what a replica needs at thousands of reconfigurations a second,
// while a slow peer holds 8 threads at most: later work waits its turn in
// the queue, whose length the calls in progress bound.
inline constexpr int kBlockingWorkThreads = 8;

struct MoveToBlockingWork {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> task) const;
  void await_resume() const noexcept {}
};

inline MoveToBlockingWork moveToBlockingWork() { return {}; }

}  // namespace corvane
