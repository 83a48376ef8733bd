#include "metrics/readiness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace corvane::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Counting {
  int calls = 0;
  std::optional<Error> failure;
  Readiness::Peer peer(const std::string& name) {
    return {name, [this](const CallContext&) -> Status {
              ++calls;
              if (failure) return *failure;
              return {};
            }};
  }
};

TEST(Readiness, NamesEveryFailingPeerByItsStatusCodeOnly) {
  Counting store, lambda, redis;
  lambda.failure = Error::fromPeer(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connect to lambda:3002 refused"));
  redis.failure = Error::local("redis: cannot connect to redis://:secret@cache:6379");
  Readiness readiness({store.peer("store"), lambda.peer("lambda"), redis.peer("redis")});
  EXPECT_THAT(readiness.failingPeers(), ElementsAre("lambda: UNAVAILABLE", "redis: UNKNOWN"));
}

TEST(Readiness, ChecksEachPeerAtMostOncePerIntervalWhateverTheNumberOfQuestions) {
  Counting store;
  Readiness readiness({store.peer("store")}, std::chrono::milliseconds(300));
  for (int i = 0; i < 50; ++i) EXPECT_THAT(readiness.failingPeers(), IsEmpty());
  EXPECT_EQ(store.calls, 1);

  store.failure = Error::fromPeer(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"));
  EXPECT_THAT(readiness.failingPeers(), IsEmpty()) << "the last answer stands until the interval is over";
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_THAT(readiness.failingPeers(), ElementsAre("store: DEADLINE_EXCEEDED"));
  EXPECT_THAT(readiness.failingPeers(), ElementsAre("store: DEADLINE_EXCEEDED"));
  EXPECT_EQ(store.calls, 2);
}

TEST(Readiness, AChecksContextEndsAtTheCheckTimeOut) {
  std::optional<std::chrono::system_clock::time_point> deadline;
  Readiness readiness({{"store", [&](const CallContext& context) -> Status {
                          deadline = context.deadline();
                          return {};
                        }}});
  const auto before = std::chrono::system_clock::now();
  EXPECT_THAT(readiness.failingPeers(), IsEmpty());
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, before + Readiness::kCheckTimeout);
  EXPECT_LE(*deadline, std::chrono::system_clock::now() + Readiness::kCheckTimeout);
}

}  // namespace
}  // namespace corvane::metrics
