#include "peer_call/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peer_call/blocking_work.h"
#include "peer_call/completion.h"
#include "peer_call/wake_up.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Completion<int> whose callback `finish` calls: at once (inline) or later from another thread.
Task<int> awaitCallback(const std::function<void(std::function<void(int)>)>& finish) {
  const int outcome = co_await completion<int>([&](CompletionCallback<int> done) { finish(std::move(done)); });
  co_return outcome + 1;
}

TEST(Completion, GoesOnWithTheOutcomeWhetherTheCallbackCameInlineOrLater) {
  EXPECT_EQ(syncWait(awaitCallback([](auto done) { done(41); })), 42);

  std::thread later;
  EXPECT_EQ(syncWait(awaitCallback([&](auto done) {
              later = std::thread([done = std::move(done)] {
                std::this_thread::sleep_for(20ms);
                done(9);
              });
            })),
            10);
  later.join();
}

// Steps in order, each awaiting the next: the awaiter goes on with each
// result, in the order the steps were written, and a Task<void> too.
Task<std::string> step(std::string name) { co_return name; }
Task<void> appendSteps(std::vector<std::string>& out) {
  for (const char* name : {"a", "b", "c"}) out.push_back(co_await step(name));
}
Task<std::size_t> steps() {
  std::vector<std::string> out;
  co_await appendSteps(out);
  co_return out.size() * 10 + (out == std::vector<std::string>{"a", "b", "c"} ? 1 : 0);
}

TEST(Task, AwaitedStepsRunInOrderAndGiveTheirResults) {
  EXPECT_EQ(syncWait(steps()), 31u);
  std::vector<std::string> out;
  syncWait(appendSteps(out));
  EXPECT_EQ(out.size(), 3u);
}

// A loop of steps that end without waiting runs in constant stack: each
// step's end returns to its awaiter rather than resuming it from inside
// itself (a million nested resumes would overflow the stack).
Task<int> one() { co_return 1; }
Task<int> manySteps(int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) total += co_await one();
  co_return total;
}

TEST(Task, AMillionStepsThatDoNotWaitRunInConstantStack) { EXPECT_EQ(syncWait(manySteps(1000000)), 1000000); }

Task<std::thread::id> threadAfterMoving() {
  co_await moveToBlockingWork();
  co_return std::this_thread::get_id();
}

TEST(BlockingWork, TheTaskGoesOnOnAnotherThread) {
  EXPECT_NE(syncWait(threadAfterMoving()), std::this_thread::get_id());
}

Task<bool> waitFor(std::shared_ptr<WakeUp> wakeUp, std::chrono::milliseconds within) {
  co_return co_await WakeUp::until(std::move(wakeUp), WakeUp::Clock::now() + within);
}

TEST(WakeUp, EndsAtWakeOrAtTheTimeWhicheverComesFirst) {
  // Woken before the wait began: it does not wait at all.
  auto early = std::make_shared<WakeUp>();
  early->wake();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(syncWait(waitFor(early, 10s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Woken from another thread while it waits.
  auto later = std::make_shared<WakeUp>();
  std::thread waker([later] {
    std::this_thread::sleep_for(30ms);
    later->wake();
  });
  EXPECT_TRUE(syncWait(waitFor(later, 10s)));
  waker.join();

  // Never woken: the time ends it, and a wake() after that changes nothing.
  auto never = std::make_shared<WakeUp>();
  EXPECT_FALSE(syncWait(waitFor(never, 30ms)));
  never->wake();
}

// Holds one blocking-work thread until `release` is set.
Task<void> holdABlockingWorkThread(std::atomic<int>& holding, std::atomic<bool>& release) {
  co_await moveToBlockingWork();
  ++holding;
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (!release && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
}

TEST(WakeUp, EndsOnTimeWhileEveryBlockingWorkThreadIsHeld) {
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  std::atomic<int> released{0};
  for (int i = 0; i < kBlockingWorkThreads; ++i) start(holdABlockingWorkThread(holding, release), [&] { ++released; });
  while (holding < kBlockingWorkThreads) std::this_thread::sleep_for(1ms);

  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(syncWait(waitFor(std::make_shared<WakeUp>(), 30ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(released, 0);  // all were still held when the wait ended

  release = true;
  while (released < kBlockingWorkThreads) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace corvane
