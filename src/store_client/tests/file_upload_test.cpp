/*
 * Exercises GenerateFileFromContents against a FakeStore behind a loopback server: look up a file
 * by name, digest and length, and upload it in pieces when none is kept. The fixture's generate()
 * runs one such call to its end, after which the tests compare the result with what the store
 * received and what was logged. Store and log live as long as one test and gather entries over its
 * calls, so loops look at the newest entry or at the growth. Failures are provoked through
 * failCalls() for a status and setQuirks() for unusual answers.
 */
#include "store_client/file_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/store/v1/file_info_ops.pb.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "testing/log_capture.h"
#include "util/md5.h"

namespace corvane::storeclient {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSubsetOf;

// Files counted as the client reports them.
struct CountingKeptFileStats final : KeptFileStats {
  // The conditional picks the counter itself, not its value, so one increment serves both.
  void fileKept(bool uploaded) override { ++(uploaded ? uploads : finds); }
  int uploads = 0;
  int finds = 0;
};

class GenerateFileTest : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration, not of this list: `store` must come
  // before `server`, `server` before `stub`, and `capture` before `log`.
  GenerateFileTest()
      : server({&store}), stub(corvane::store::v1::Store::NewStub(server.channel())),
        log(capture.logger().component("util")) {}

  Result<corvane::store::v1::FileInfo> generate(const std::string& name, const std::string& contents,
                                                KeptFileStats* stats = nullptr) {
    return syncWait(
        GenerateFileFromContents(CallContext::background(), *stub, GeneratedFile::of(name, contents), log, stats));
  }

  fakes::FakeStore store;
  fakes::LoopbackServer server;
  std::unique_ptr<corvane::store::v1::Store::Stub> stub;
  testing::LogCapture capture;
  logging::FieldLogger log;
};

TEST_F(GenerateFileTest, UploadsInMillionBytePieces) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> chunks;
  };
  // The lengths sit on both sides of each piece boundary. Empty contents still send one empty
  // piece, and an exact multiple sends no empty piece at the end: 2000000 gives two pieces,
  // 2000001 a third of one byte.
  const Case cases[] = {
      {0, {0}},
      {1, {1}},
      {999999, {999999}},
      {1000000, {1000000}},
      {1000001, {1000000, 1}},
      {2000000, {1000000, 1000000}},
      {2000001, {1000000, 1000000, 1}},
  };
  std::size_t uploadsBefore = 0;
  for (const auto& c : cases) {
    std::string contents(c.length, 'a');
    // Every 997th byte gets a letter that depends on its position, for example 'j' at 997 (997 %
    // 26 = 9). As 997 does not divide 1000000, the pattern falls differently in the second piece,
    // so swapped or repeated pieces would show in the comparison of contents.
    for (std::size_t i = 0; i < contents.size(); i += 997) contents[i] = static_cast<char>('a' + i % 26);
    const std::string name = "f" + std::to_string(c.length) + ".lua";
    const auto file = generate(name, contents);
    ASSERT_TRUE(file.ok()) << file.error().message();

    const auto uploads = store.uploads();
    // The store lists the uploads of all cases so far; growth by exactly one shows that this case
    // uploaded once.
    ASSERT_EQ(uploads.size(), uploadsBefore + 1);
    const auto& upload = uploads.back();
    uploadsBefore = uploads.size();
    // The text form leaves out a zero size, so the empty file's header shows its name alone, while
    // one byte gives size: 1 before the name.
    EXPECT_EQ(upload.header.ShortDebugString(),
              (c.length ? "size: " + std::to_string(c.length) + " " : std::string()) + "filename: \"" + name + "\"");
    EXPECT_EQ(upload.chunkSizes, c.chunks);
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to two million bytes.
    EXPECT_TRUE(upload.contents == contents);
    EXPECT_EQ(file->filename(), name);
    EXPECT_EQ(file->size(), c.length);
    EXPECT_FALSE(file->id().empty());
    EXPECT_EQ(capture.linesWith("Sending in").back(),
              "level=debug msg=\"Sending in " + std::to_string(c.chunks.size()) + " chunks\" component=util\n");
  }
}

TEST_F(GenerateFileTest, FindsAKeptFileByNameDigestAndLength) {
  const auto kept = store.addFile("inspect.lua", "return {}");
  store.addFile("inspect.lua", "return {}");  // a second match: the first one wins
  const auto file = generate("inspect.lua", "return {}");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->ShortDebugString(), kept.ShortDebugString());
  EXPECT_TRUE(store.uploads().empty());
  EXPECT_THAT(store.methods(), ElementsAre("FindFileInfos"));
  const auto request = store.requests<corvane::store::v1::FindFileInfosRequest>("FindFileInfos").at(0);
  EXPECT_EQ(request.filter().filename(), "inspect.lua");
  EXPECT_EQ(request.filter().hash(), util::md5Digest("return {}"));
  // The digest travels as its 16 raw bytes, not as 32 hexadecimal digits.
  EXPECT_EQ(request.filter().hash().size(), 16u);
  EXPECT_EQ(request.filter().length(), 9u);
  EXPECT_EQ(request.filter().ids_size(), 0);
  // The whole log is compared: a file that is found leaves the trace line and nothing about
  // sending.
  EXPECT_THAT(capture.lines(),
              ElementsAre("level=trace msg=\"generateFileFromContents(inspect.lua, 9)\" component=util\n"));
}

TEST_F(GenerateFileTest, EachFileKeptIsCountedAsFoundOrUploadedAndAFailureNotAtAll) {
  store.addFile("kept.lua", "return {}");
  struct Case {
    std::string name;
    std::string failingMethod;  // none when empty
    int uploads;
    int finds;
  };
  // All cases use the contents of the kept file, so the name alone decides whether the look-up
  // finds it.
  const Case cases[] = {
      {"kept.lua", "", 0, 1},
      {"new.lua", "", 1, 0},
      {"upload_fails.lua", "StreamUploadedFile", 0, 0},
      {"lookup_fails.lua", "FindFileInfos", 0, 0},  // last: its failure stays for the calls after it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.failingMethod.empty()) store.failCalls(c.failingMethod, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    // New counters for each case, so the expected numbers are per call and not running totals.
    CountingKeptFileStats stats;
    EXPECT_EQ(generate(c.name, "return {}", &stats).ok(), c.failingMethod.empty());
    EXPECT_EQ(stats.uploads, c.uploads);
    EXPECT_EQ(stats.finds, c.finds);
  }
}

TEST_F(GenerateFileTest, SameContentsUnderAnotherNameIsUploadedAgain) {
  store.addFile("a.lua", "x = 1");
  // The look-up filters by name as well as by digest, so equal contents kept as a.lua do not count
  // for b.lua.
  ASSERT_TRUE(generate("b.lua", "x = 1").ok());
  ASSERT_EQ(store.uploads().size(), 1u);
  EXPECT_EQ(store.uploads()[0].header.filename(), "b.lua");
}

TEST_F(GenerateFileTest, ASearchAnsweredNotFoundUploads) {
  // NOT_FOUND is the one look-up status that means "upload it"; others, such as PERMISSION_DENIED
  // in the next test, end the call before any upload.
  store.setQuirks({.fileSearchAnswersNotFound = true});
  const auto file = generate("redis.lua", "return 1");
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_THAT(store.methods(), ElementsAre("FindFileInfos", "StreamUploadedFile"));
}

TEST_F(GenerateFileTest, ALookupFailureReachesTheCallerUnchanged) {
  store.failCalls("FindFileInfos", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no access"));
  const auto file = generate("x.lua", "x");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().peerCode(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(file.error().toGrpcStatus().error_message(), "no access");
  EXPECT_TRUE(store.uploads().empty());
  EXPECT_EQ(capture.linesWith("Failed"),
            std::vector<std::string>{"level=error msg=\"Failed looking up whether file exists in db\" component=util "
                                     "error=\"PERMISSION_DENIED: no access\"\n"});
}

TEST_F(GenerateFileTest, AFailedUploadReachesTheCallerUnchanged) {
  store.failCalls("StreamUploadedFile", grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "disk full"));
  // Three million bytes make three pieces, so the store's refusal can reach the client while it is
  // still sending, when it closes its side, or when it reads the answer.
  const auto file = generate("x.lua", std::string(3000000, 'z'));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().peerCode(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(file.error().toGrpcStatus().error_message(), "disk full");
  // Where the client notices the closed stream depends on timing; it logs once.
  const auto failures = capture.linesWith("disk full");
  ASSERT_EQ(failures.size(), 1u);
  const std::vector<std::string> possible = {
      "level=error msg=\"Failed sending file contents to storage service\" component=util "
      "error=\"RESOURCE_EXHAUSTED: disk full\"\n",
      "level=error msg=\"Failed finalizing file contents to storage service\" component=util "
      "error=\"RESOURCE_EXHAUSTED: disk full\"\n",
      "level=warning msg=\"Failed receiving final file info response\" component=util "
      "error=\"RESOURCE_EXHAUSTED: disk full\"\n"};
  // Together with the size check above, this means exactly one of the three lines. The level
  // depends on the step: error while sending or finalizing, warning while receiving.
  EXPECT_THAT(failures, IsSubsetOf(possible));
}

TEST_F(GenerateFileTest, AnUploadClosedWithoutAFileRecordIsAnError) {
  store.setQuirks({.uploadAnswersWithoutFileInfo = true});
  const auto file = generate("x.lua", "x");
  ASSERT_FALSE(file.ok());
  // No status from the Store stands behind this failure: the client itself finds the record
  // lacking, so callers cannot get a peer code from it.
  EXPECT_FALSE(file.error().isPeerStatus());
  EXPECT_EQ(file.error().message(), "the Store closed the upload of x.lua without a file record");
  EXPECT_EQ(capture.linesWith("Failed"),
            std::vector<std::string>{"level=warning msg=\"Failed receiving final file info response\" component=util "
                                     "error=\"the Store closed the upload of x.lua without a file record\"\n"});
}

}  // namespace
}  // namespace corvane::storeclient
