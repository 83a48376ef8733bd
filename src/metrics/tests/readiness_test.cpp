/*
 * Runs Readiness against fake peers whose checks return a chosen Status, and judges it by the
 * strings failingPeers() hands back. The usual path is to build a Readiness from named checks,
 * wait in awaitFirstChecks() until the first round is over, and then compare the answer. The
 * checks run beside the test's own thread, so what they share with it is atomic, behind a mutex or
 * a shared future, and is declared before the Readiness that uses it.
 */
#include "metrics/readiness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace corvane::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kPatience = std::chrono::seconds(20);

// A peer whose checks are counted and fail while `failure` is set.
struct Counting {
  // Atomic because the tests read it without the mutex while a scheduled check may be raising it.
  std::atomic<int> calls = 0;
  std::mutex mutex;
  std::optional<Error> failure;

  // Takes effect with the next check that gets the lock; std::nullopt makes the peer healthy
  // again.
  void fail(std::optional<Error> error) {
    std::lock_guard lock(mutex);
    failure = std::move(error);
  }
  // The check captures `this`, so a Counting has to be declared before the Readiness: locals are
  // destroyed in reverse order, and a check may run until the Readiness is gone.
  Readiness::Peer peer(const std::string& name) {
    return {name, [this](const CallContext&) -> Status {
              ++calls;
              std::lock_guard lock(mutex);
              if (failure) return *failure;
              return {};
            }};
  }
};

// Asks until the answer is `expected` or kPatience has passed.
std::vector<std::string> askUntil(const Readiness& readiness, const std::vector<std::string>& expected) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  std::vector<std::string> answer = readiness.failingPeers();
  while (answer != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    answer = readiness.failingPeers();
  }
  // After a time-out this is the last answer seen, so the caller's matcher prints what the peers
  // reported instead.
  return answer;
}

TEST(Readiness, NamesEveryFailingPeerByItsStatusCodeOnly) {
  Counting store, lambda, redis;
  // An error from a peer shows its gRPC code, a local one shows as UNKNOWN. Both messages carry
  // connection details, and the exact match below proves that none of them reach the answer.
  lambda.fail(Error::fromPeer(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connect to lambda:3002 refused")));
  redis.fail(Error::local("redis: cannot connect to redis://:secret@cache:6379"));
  Readiness readiness({store.peer("store"), lambda.peer("lambda"), redis.peer("redis")});
  ASSERT_TRUE(readiness.awaitFirstChecks(kPatience));
  EXPECT_THAT(readiness.failingPeers(), ElementsAre("lambda: UNAVAILABLE", "redis: UNKNOWN"));
}

TEST(Readiness, ChecksOnItsOwnScheduleWhateverTheNumberOfQuestions) {
  Counting store;
  // Checks one second apart: the 50 questions have to be over before the second check is due, or
  // the count would no longer be 1.
  Readiness readiness({store.peer("store")}, std::chrono::seconds(1));
  ASSERT_TRUE(readiness.awaitFirstChecks(kPatience));
  for (int i = 0; i < 50; ++i) EXPECT_THAT(readiness.failingPeers(), IsEmpty());
  EXPECT_EQ(store.calls.load(), 1) << "questions cause no checks";

  store.fail(Error::fromPeer(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow")));
  EXPECT_THAT(askUntil(readiness, {"store: DEADLINE_EXCEEDED"}), ElementsAre("store: DEADLINE_EXCEEDED"))
      << "the next scheduled check sees the change";
  store.fail(std::nullopt);
  EXPECT_THAT(askUntil(readiness, {}), IsEmpty()) << "and the one after that the recovery";
  // One check for the healthy start, one that saw the error and one that saw the recovery make 3;
  // the schedule may have fitted in more.
  EXPECT_GE(store.calls.load(), 3);
}

TEST(Readiness, AQuestionNeverWaitsForACheck) {
  // A peer that does not answer until its check's deadline.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Readiness readiness({{"store", [released](const CallContext& context) -> Status {
                          // Without a deadline in the context the wait would end at once, and the
                          // test could no longer tell a blocked check from a finished one.
                          released.wait_until(context.deadline().value_or(std::chrono::system_clock::now()));
                          return Error::fromPeer(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no answer"));
                        }}});
  const auto before = std::chrono::steady_clock::now();
  EXPECT_THAT(readiness.failingPeers(), ElementsAre("store: not checked yet"));
  // A question that waited for the check would take about the whole kCheckTimeout, so half of it
  // separates the two cases.
  EXPECT_LT(std::chrono::steady_clock::now() - before, Readiness::kCheckTimeout / 2)
      << "answered while the check waits for its peer";
  EXPECT_FALSE(readiness.awaitFirstChecks(std::chrono::milliseconds(1)));
  // Frees the check early; it returns DEADLINE_EXCEEDED whether it was released or ran out of
  // time.
  release.set_value();
  ASSERT_TRUE(readiness.awaitFirstChecks(kPatience));
  EXPECT_THAT(readiness.failingPeers(), ElementsAre("store: DEADLINE_EXCEEDED"));
}

TEST(Readiness, AChecksContextEndsAtTheCheckTimeOut) {
  std::mutex mutex;
  std::optional<std::chrono::system_clock::time_point> deadline;
  std::optional<std::chrono::system_clock::time_point> began;
  const auto before = std::chrono::system_clock::now();
  Readiness readiness({{"store", [&](const CallContext& context) -> Status {
                          std::lock_guard lock(mutex);
                          // Only the first check is recorded, so that a later one cannot pair its
                          // own times with `before`.
                          if (!deadline) {
                            began = std::chrono::system_clock::now();
                            deadline = context.deadline();
                          }
                          return {};
                        }}});
  ASSERT_TRUE(readiness.awaitFirstChecks(kPatience));
  std::lock_guard lock(mutex);
  ASSERT_TRUE(deadline.has_value());
  // The deadline is set after `before` and no later than `began`, so it must lie between those two
  // moments plus kCheckTimeout. This bounds it without knowing the exact moment the context was
  // made.
  EXPECT_GE(*deadline, before + Readiness::kCheckTimeout);
  EXPECT_LE(*deadline, *began + Readiness::kCheckTimeout);
}

}  // namespace
}  // namespace corvane::metrics
