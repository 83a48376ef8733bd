#pragma once

// Steps that wait on peers, written top-down: a step is a coroutine that
// returns Task<T> and co_awaits the peer calls and the steps it makes, and
// no thread waits while a peer answers (the coroutine is resumed by the
// answer, on the thread that received it).

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvane {

namespace task_detail {

// Where a task's promise keeps what it gives.
template <typename T>
struct Outcome {
  std::optional<T> value;
  template <typename V>
  void return_value(V&& result) {
    value.emplace(std::forward<V>(result));
  }
  T take() { return std::move(*value); }
};

template <>
struct Outcome<void> {
  void return_void() noexcept {}
  void take() noexcept {}
};

}  // namespace task_detail

// A coroutine that gives a T once it is done. It starts when awaited (or
// handed to start() or syncWait()), and resumes its awaiter when it ends.
template <typename T>
class [[nodiscard]] Task {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct promise_type : task_detail::Outcome<T> {
    std::coroutine_handle<> awaiter;

    Task get_return_object() { return Task(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    // The second of "the task ended" and "its awaiter has suspended" goes
    // on with the awaiter (see Task::await_suspend).
    std::atomic<bool> secondHere{false};

    auto final_suspend() noexcept {
      struct ResumeAwaiter {
        bool await_ready() noexcept { return false; }
        void await_suspend(Handle done) noexcept {
          promise_type& promise = done.promise();
          if (promise.secondHere.exchange(true, std::memory_order_acq_rel)) promise.awaiter.resume();
        }
        void await_resume() noexcept {}
      };
      return ResumeAwaiter{};
    }
    // The steps return their failures as values; an exception (allocation
    // failure) has no caller to go to.
    void unhandled_exception() noexcept { std::terminate(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // Awaiting a task runs it; the awaiter goes on once it is done, with its
  // result: at once when it ended without waiting, else on the thread it
  // ended on. (A task that ends without waiting returns here rather than
  // resuming its awaiter from inside itself, so that a loop of such steps
  // runs in constant stack whatever the compiler makes of tail calls.)
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiter) noexcept {
    promise_type& promise = handle_.promise();
    promise.awaiter = awaiter;
    handle_.resume();
    return !promise.secondHere.exchange(true, std::memory_order_acq_rel);
  }
  T await_resume() { return handle_.promise().take(); }

 private:
  explicit Task(Handle handle) : handle_(handle) {}
  Handle handle_;
};

namespace task_detail {

// A coroutine nobody awaits: it frees itself when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

template <typename T, typename Done>
Detached runThenCall(Task<T> task, Done done) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    done();
  } else {
    done(co_await std::move(task));
  }
}

inline Task<bool> voidAsBool(Task<void> task) {
  co_await std::move(task);
  co_return true;
}

}  // namespace task_detail

// Runs `task` on this thread until it first waits, and calls done(T) (done()
// for a Task<void>) when it ends, on the thread it ended on. Everything the
// task holds is freed then.
template <typename T, typename Done>
void start(Task<T> task, Done done) {
  task_detail::runThenCall(std::move(task), std::move(done));
}

// Runs `task` and blocks this thread until it is done. For callers that are
// not coroutines (tests, tools, services that answer on threads of their
// own); never call it on a thread that resumes tasks.
template <typename T>
T syncWait(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    syncWait(task_detail::voidAsBool(std::move(task)));
  } else {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<T> result;
    start(std::move(task), [&](T value) {
      std::lock_guard lock(mutex);
      result.emplace(std::move(value));
      ended.notify_one();
    });
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return result.has_value(); });
    return std::move(*result);
  }
}

}  // namespace corvane
