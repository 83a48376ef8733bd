/*
 * Tests how concurrent keepFile() calls on one StoreGateway share work: the first call for a file
 * leads, and calls for the same name and contents follow it and take its result. Every scenario is
 * arranged by holding a method in the FakeStore, waiting with eventually() until the wanted number
 * of calls is held or following, and then releasing it. This makes the overlap certain instead of
 * a matter of thread timing. Results arrive from the threads under `mutex`, which a test must also
 * take while calls are still running.
 */
#include "store_client/shared_uploads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "store_client/store_gateway.h"
#include "testing/log_capture.h"
#include "testing/redis_server.h"

namespace corvane::storeclient {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;
namespace storepb = corvane::store::v1;

// A gateway over the scriptable Store, and calls of keepFile() run on threads
// of their own.
class SharedUploadTest : public ::testing::Test {
 protected:
  SharedUploadTest()
      : server({&store}),
        gateway(storepb::Store::NewStub(server.channel()), capture.logger().component("util")) {}

  // A failed ASSERT leaves a test early, perhaps with calls still held. They are released before
  // the joins, which would otherwise wait for threads stuck in keepFile(); and the joins must
  // happen, since destroying a joinable std::thread ends the process.
  ~SharedUploadTest() override {
    store.releaseCalls("FindFileInfos");
    store.releaseCalls("StreamUploadedFile");
    for (auto& call : calls) call.join();
  }

  // Starts keepFile(name, contents) on a thread; its result lands in results[index].
  void keep(std::size_t index, std::string name, std::string contents,
            CallContext context = CallContext::background()) {
    // Name, contents and context are captured by value because keep() returns before the thread is
    // done with them. The lock is taken after the call has finished; held around it, it would make
    // the calls run one after another and nothing would be shared.
    calls.emplace_back([this, index, name = std::move(name), contents = std::move(contents), context] {
      auto kept = syncWait(gateway.keepFile(context, GeneratedFile::of(name, contents)));
      std::lock_guard lock(mutex);
      // emplace() does not replace an entry, so each call in a test needs an index of its own.
      results.emplace(index, std::move(kept));
    });
  }

  void joinAll() {
    for (auto& call : calls) call.join();
    // Cleared so that the destructor does not join the same threads again, which would throw.
    calls.clear();
  }

  std::size_t methodCount(const std::string& method) const {
    std::size_t count = 0;
    for (const auto& m : store.methods()) count += m == method ? 1 : 0;
    return count;
  }

  fakes::FakeStore store;
  fakes::LoopbackServer server;
  testing::LogCapture capture;
  StoreGateway gateway;
  std::vector<std::thread> calls;
  std::mutex mutex;
  std::map<std::size_t, Result<storepb::FileInfo>> results;
};

TEST_F(SharedUploadTest, ConcurrentCallsForTheSameFileShareOneLookupAndOneUpload) {
  // Files that differ in name, in contents, or in both; each wanted by several calls at once.
  struct File {
    std::string name;
    std::string contents;
  };
  const std::vector<File> files = {
      {"inspect.lua", "return {}"},
      {"redis.lua", "return {}"},          // the same contents under another name
      {"inspect.lua", "return {1}"},       // the same name and length, other contents
      {"big.lua", std::string(2500000, 'b')},  // uploaded in three pieces
  };
  constexpr std::size_t kCallsPerFile = 8;

  // Holding the look-up, the first step of the work, keeps every flight open until all the calls
  // have arrived.
  store.holdCalls("FindFileInfos");
  for (std::size_t call = 0; call < kCallsPerFile; ++call) {
    // Round `call` fills the indices from call * 4 to call * 4 + 3, so file 3 in round 2 lands at
    // 11. The later checks use the same formula.
    for (std::size_t f = 0; f < files.size(); ++f) keep(call * files.size() + f, files[f].name, files[f].contents);
  }
  // One leader per file is held in its look-up; every other call waits for it.
  ASSERT_TRUE(eventually(
      [&] {
        // With 4 files and 8 calls each, 4 look-ups are held and the other 28 calls follow. Both
        // numbers are needed: releasing earlier could let a late call start a second flight.
        return store.heldCalls("FindFileInfos") == files.size() &&
               gateway.sharedUploads().followers() == files.size() * (kCallsPerFile - 1);
      },
      10s));
  store.releaseCalls("FindFileInfos");
  joinAll();

  EXPECT_EQ(methodCount("FindFileInfos"), files.size());
  ASSERT_EQ(store.uploads().size(), files.size());
  std::map<std::pair<std::string, std::string>, int> uploaded;
  // Keyed by name and contents together, since neither alone tells these four files apart.
  for (const auto& upload : store.uploads()) ++uploaded[{upload.header.filename(), upload.contents}];
  for (const auto& file : files) EXPECT_EQ((uploaded[{file.name, file.contents}]), 1) << file.name;

  ASSERT_EQ(results.size(), files.size() * kCallsPerFile);
  for (std::size_t f = 0; f < files.size(); ++f) {
    // The first round's result is the one the others are compared with. Threads may reach the
    // gateway in any order, so this call need not have done the upload itself.
    const auto& leader = results.at(f);
    ASSERT_TRUE(leader.ok()) << leader.error().message();
    for (std::size_t call = 0; call < kCallsPerFile; ++call) {
      const auto& result = results.at(call * files.size() + f);
      ASSERT_TRUE(result.ok()) << result.error().message();
      // Every caller of one file gets the same record.
      EXPECT_EQ(result->ShortDebugString(), leader->ShortDebugString());
    }
    EXPECT_EQ(leader->filename(), files[f].name);
  }
  EXPECT_EQ(gateway.sharedUploads().inFlight(), 0u);
  EXPECT_EQ(capture.linesWith("Sending in").size(), files.size());
  EXPECT_EQ(capture.linesWith("Shared another call's upload of the same file").size(),
            files.size() * (kCallsPerFile - 1));
}

TEST_F(SharedUploadTest, TheLeaderLogsTheUploadStepAsASingleCallDoes) {
  // Held at the upload, not at the look-up, so that the second call joins a flight that is already
  // past its first step. Waiting for the held call before starting the second settles which of
  // them leads.
  store.holdCalls("StreamUploadedFile");
  keep(0, "x.lua", "x");
  ASSERT_TRUE(eventually([&] { return store.heldCalls("StreamUploadedFile") == 1; }, 10s));
  keep(1, "x.lua", "x");
  ASSERT_TRUE(eventually([&] { return gateway.sharedUploads().followers() == 1; }, 10s));
  store.releaseCalls("StreamUploadedFile");
  joinAll();

  // The whole log in order: the follower adds neither a trace line nor a "Sending in" line, just
  // its own note once the shared result is there.
  EXPECT_THAT(capture.lines(),
              ::testing::ElementsAre("level=trace msg=\"generateFileFromContents(x.lua, 1)\" component=util\n",
                                     "level=debug msg=\"Sending in 1 chunks\" component=util\n",
                                     "level=debug msg=\"Shared another call's upload of the same file\" "
                                     "component=util file=x.lua\n"));
}

TEST_F(SharedUploadTest, AFollowerWhoseDeadlinePassesFailsWhileTheLeaderGoesOn) {
  store.holdCalls("StreamUploadedFile");
  keep(0, "x.lua", "x");
  ASSERT_TRUE(eventually([&] { return store.heldCalls("StreamUploadedFile") == 1; }, 10s));
  // The short deadline belongs to the follower alone; the leader's context has none set.
  keep(1, "x.lua", "x", CallContext::withDeadline(std::chrono::system_clock::now() + 200ms));

  // The follower gives up on its own; the leader is still held.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return results.contains(1);
      },
      10s));
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(results.at(1).ok());
    EXPECT_EQ(results.at(1).error().toGrpcStatus().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(results.at(1).error().message(),
              "the call's deadline passed while another call made sure of file x.lua");
    // No result yet for the leader: the follower's end did not end the flight.
    EXPECT_FALSE(results.contains(0));
  }
  // The same upload is still waiting in the store, neither cancelled nor joined by a second one.
  EXPECT_EQ(store.heldCalls("StreamUploadedFile"), 1u);
  EXPECT_EQ(capture.linesWith("Failed"),
            std::vector<std::string>{"level=error msg=\"Failed waiting for another call's upload of the same file\" "
                                     "component=util error=\"the call's deadline passed while another call made sure "
                                     "of file x.lua\" file=x.lua\n"});

  store.releaseCalls("StreamUploadedFile");
  joinAll();
  ASSERT_TRUE(results.at(0).ok()) << results.at(0).error().message();
  EXPECT_EQ(store.uploads().size(), 1u);
}

TEST_F(SharedUploadTest, AFailedUploadIsSharedWithItsFollowersAndTriedAgainByTheNextCall) {
  store.failCalls("StreamUploadedFile", grpc::Status(grpc::StatusCode::UNAVAILABLE, "store restarting"), 1, 1);
  store.holdCalls("StreamUploadedFile");
  keep(0, "x.lua", "x");
  ASSERT_TRUE(eventually([&] { return store.heldCalls("StreamUploadedFile") == 1; }, 10s));
  keep(1, "x.lua", "x");
  ASSERT_TRUE(eventually([&] { return gateway.sharedUploads().followers() == 1; }, 10s));
  store.releaseCalls("StreamUploadedFile");
  joinAll();
  for (std::size_t call : {0, 1}) {
    ASSERT_FALSE(results.at(call).ok());
    // The follower gets the Store's own status, just as if it had made the call itself.
    EXPECT_EQ(results.at(call).error().peerCode(), grpc::StatusCode::UNAVAILABLE);
  }
  // The leader logged its failure once; the follower adds no line.
  EXPECT_EQ(capture.linesWith("store restarting").size(), 1u);
  EXPECT_EQ(gateway.sharedUploads().inFlight(), 0u);

  // Nothing of the failure is kept: the next call looks up and uploads again.
  const auto again = syncWait(gateway.keepFile(CallContext::background(), GeneratedFile::of("x.lua", "x")));
  ASSERT_TRUE(again.ok()) << again.error().message();
  // One look-up for the failed flight, which the follower shared, and one for the new call.
  EXPECT_EQ(methodCount("FindFileInfos"), 2u);
  EXPECT_EQ(methodCount("StreamUploadedFile"), 2u);
  // uploads() lists the completed upload only, although the method was called twice.
  ASSERT_EQ(store.uploads().size(), 1u);
}

// Unlike a status from the Store, the end of the leader's own deadline says nothing about the
// file, so it is not passed on to the follower.
TEST_F(SharedUploadTest, AFollowerTriesAgainWhenTheLeadersOwnDeadlineEndedItsWork) {
  store.holdCalls("StreamUploadedFile");
  // The 300 ms must cover the leader's look-up and the arrival of the second call, which has to
  // join before this deadline ends the flight.
  keep(0, "x.lua", "x", CallContext::withDeadline(std::chrono::system_clock::now() + 300ms));
  ASSERT_TRUE(eventually([&] { return store.heldCalls("StreamUploadedFile") == 1; }, 10s));
  keep(1, "x.lua", "x");
  ASSERT_TRUE(eventually([&] { return gateway.sharedUploads().followers() == 1; }, 10s));
  // The leader's upload ends with its deadline; the follower then leads a flight of its own.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return results.contains(0);
      },
      10s));
  // Released only after the leader has failed, so its upload cannot succeed; the follower's own
  // upload can now go through.
  store.releaseCalls("StreamUploadedFile");
  joinAll();
  ASSERT_FALSE(results.at(0).ok());
  EXPECT_EQ(results.at(0).error().toGrpcStatus().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(results.at(1).ok()) << results.at(1).error().message();
  // The follower led a flight of its own: a second look-up and upload.
  EXPECT_EQ(methodCount("FindFileInfos"), 2u);
  EXPECT_EQ(methodCount("StreamUploadedFile"), 2u);
}

}  // namespace
}  // namespace corvane::storeclient
