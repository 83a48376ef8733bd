/*
 * Tests the logger from the convenience methods down to the bytes handed to its output. A fixture
 * joins a logger to an in-memory output, turns timestamps off so that lines can be compared
 * exactly, and replaces the exit function so that a fatal entry returns to the test. Recording
 * hooks keep the entries they receive and can run a callback or report a failure, which lets the
 * tests check the order of hooks, failure reports and lines.
 */
#include "logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <thread>

namespace corvane::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Captures every write the logger makes, one string per write.
struct Capture {
  // Held while a write is stored, as several threads log in one of the tests; the tests read
  // `writes` directly, on their own thread.
  std::mutex mutex;
  std::vector<std::string> writes;
  // Counts the calls of `isTerminal`, to show that the logger keeps the first answer.
  int terminalQuestions = 0;
  bool terminal = false;
  // Refuse the log lines themselves, as a full disk would, but take the rest.
  bool refuseLines = false;

  Output output() {
    return Output{.write =
                      [this](std::string_view bytes) {
                        std::lock_guard lock(mutex);
                        // Log lines are recognised by their first key, which is "level" only while
                        // timestamps are off. The logger's own "Failed writing log line" report
                        // does not match and is stored.
                        if (refuseLines && bytes.starts_with("level=")) {
                          // The logger builds its report from errno, so a refused write has to set
                          // it as a real one would.
                          errno = ENOSPC;
                          return false;
                        }
                        writes.emplace_back(bytes);
                        return true;
                      },
                  .isTerminal =
                      [this] {
                        ++terminalQuestions;
                        return terminal;
                      }};
  }
};

// A hook that copies each entry it is fired with, then runs `onFire` if one is set, then returns
// the configured failure. An entry is therefore already in `seen` when the callback runs.
class RecordingHook : public Hook {
 public:
  RecordingHook(std::vector<Level> levels, std::optional<std::string> failure = std::nullopt)
      : levels_(std::move(levels)), failure_(std::move(failure)) {}
  std::span<const Level> levels() const override { return levels_; }
  std::optional<std::string> fire(const Entry& entry) override {
    seen.push_back(entry);
    if (onFire) onFire();
    return failure_;
  }
  std::vector<Entry> seen;
  std::function<void()> onFire;

 private:
  std::vector<Level> levels_;
  std::optional<std::string> failure_;
};

// The output's functions hold a pointer to `capture`, so `capture` is declared before `logger`: it
// is built first and destroyed last.
class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : logger(capture.output()) {
    logger.setFormatOptions({.disableTimestamp = true});
    // Without this a fatal entry would end the test process; here the status is recorded and the
    // call returns.
    logger.setExitFunction([this](int status) { exits.push_back(status); });
  }
  Capture capture;
  Logger logger;
  std::vector<int> exits;
};

// Severity falls as the enum value rises: with the threshold Info (4), a warning (3) passes and a
// debug entry (5) is dropped.
TEST_F(LoggerTest, ThresholdDropsLessSevereEntries) {
  struct Case {
    Level threshold;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {Level::Info, {"level=error msg=e\n", "level=warning msg=w\n", "level=info msg=i\n"}},
      {Level::Debug, {"level=error msg=e\n", "level=warning msg=w\n", "level=info msg=i\n", "level=debug msg=d\n"}},
      {Level::Trace,
       {"level=error msg=e\n", "level=warning msg=w\n", "level=info msg=i\n", "level=debug msg=d\n",
        "level=trace msg=t\n"}},
  };
  for (const auto& c : cases) {
    // The same logger and capture serve every case, so lines of the previous threshold must go
    // first.
    capture.writes.clear();
    logger.setLevel(c.threshold);
    logger.error("e");
    logger.warn("w");
    logger.info("i");
    logger.debug("d");
    logger.trace("t");
    EXPECT_EQ(capture.writes, c.lines);
  }
}

TEST_F(LoggerTest, ComponentLoggersCarryTheirFieldsAndErrors) {
  // Has nothing but a message(), which is what makes `toText` print it as that message.
  struct Failure {
    std::string message() const { return "NOT_FOUND: no such device"; }
  };
  // Each `withField` or `withError` returns a new logger and leaves its source unchanged. So
  // "error" is missing from the second line, and "device" from the third.
  const FieldLogger service = logger.component("ReconfigGrpcServer");
  const FieldLogger call = service.withField("device", "d-1");
  call.withError(Failure{}).error("Failed looking up device");
  // Fields print in key order, not in the order they were added: component, count, device, ok.
  call.withField("count", 3).withField("ok", true).infof("Sending in %d chunks to %s", 2, "store");
  service.info("no device field here");
  EXPECT_THAT(capture.writes,
              ElementsAre("level=error msg=\"Failed looking up device\" component=ReconfigGrpcServer device=d-1 "
                          "error=\"NOT_FOUND: no such device\"\n",
                          "level=info msg=\"Sending in 2 chunks to store\" component=ReconfigGrpcServer count=3 "
                          "device=d-1 ok=true\n",
                          "level=info msg=\"no device field here\" component=ReconfigGrpcServer\n"));
}

// Arguments are taken from left to right whatever the verb, so "%s%s" joins its two without a gap.
// In the last case "%%" becomes a single percent sign and does not use up the argument.
TEST_F(LoggerTest, FormattedMessages) {
  logger.infof("Listening for gRPC via http2 on port %d", 3000);
  logger.infof("Attached to Redis at %s%s", "localhost:6379", "/2");
  logger.infof("100%% of %s", "it");
  EXPECT_THAT(capture.writes, ElementsAre("level=info msg=\"Listening for gRPC via http2 on port 3000\"\n",
                                          "level=info msg=\"Attached to Redis at localhost:6379/2\"\n",
                                          "level=info msg=\"100% of it\"\n"));
}

TEST_F(LoggerTest, FatalWritesItsLineThenExitsWithStatusOne) {
  logger.withError(std::string_view("boom")).fatal("Failed listening");
  EXPECT_THAT(capture.writes, ElementsAre("level=fatal msg=\"Failed listening\" error=boom\n"));
  EXPECT_THAT(exits, ElementsAre(1));
}

// The callback checks the capture while the hook is running, which is the only moment that shows
// the hook comes before the line. The single recorded entry then shows that the warning and the
// info entry never reached the hook.
TEST_F(LoggerTest, HooksSeeTheirLevelsOnlyBeforeTheLine) {
  auto hook = std::make_shared<RecordingHook>(std::vector{Level::Panic, Level::Fatal, Level::Error});
  hook->onFire = [this] { EXPECT_TRUE(capture.writes.empty()) << "hook must run before the line is written"; };
  logger.addHook(hook);
  logger.withField("k", "v").error("bad");
  hook->onFire = nullptr;
  logger.warn("only a warning");
  logger.info("info");
  ASSERT_EQ(hook->seen.size(), 1u);
  EXPECT_EQ(hook->seen[0].level, Level::Error);
  EXPECT_EQ(hook->seen[0].message, "bad");
  EXPECT_EQ(hook->seen[0].fields, (Fields{{"k", "v"}}));
}

// The first failure ends the round of hooks, so `later` sees nothing although it handles the same
// level. The failure report comes out before the line because hooks run first.
TEST_F(LoggerTest, AFailingHookStopsLaterHooksAndTheLineIsStillWritten) {
  auto failing =
      std::make_shared<RecordingHook>(std::vector{Level::Error}, "cannot connect to 127.0.0.1:25: connection refused");
  auto later = std::make_shared<RecordingHook>(std::vector{Level::Error});
  logger.addHook(failing);
  logger.addHook(later);
  logger.error("Failed serving http2 connections");
  EXPECT_THAT(capture.writes,
              ElementsAre("Failed to fire hook: cannot connect to 127.0.0.1:25: connection refused\n",
                          "level=error msg=\"Failed serving http2 connections\"\n"));
  EXPECT_EQ(failing->seen.size(), 1u);
  EXPECT_TRUE(later->seen.empty());
}

// The hook handles the severe levels, so it would record an entry if the report were sent through
// `write`; the report goes straight to the output instead.
TEST_F(LoggerTest, AHookFailureKnownLaterIsReportedOnTheOutputAndFiresNoHook) {
  auto hook = std::make_shared<RecordingHook>(std::vector{Level::Panic, Level::Fatal, Level::Error});
  logger.addHook(hook);
  logger.reportHookFailure("smtp: cannot connect to 127.0.0.1:25: Connection refused");
  EXPECT_THAT(capture.writes, ElementsAre("Failed to fire hook: smtp: cannot connect to 127.0.0.1:25: Connection refused\n"));
  EXPECT_TRUE(hook->seen.empty());
}

// Each refused line gets its own report, and a failure does not stop later entries from being
// tried. The expected text is the system's message for ENOSPC.
TEST_F(LoggerTest, ALineThatCannotBeWrittenIsReportedWithTheReason) {
  capture.refuseLines = true;
  logger.error("Failed serving http2 connections");
  logger.info("next");
  EXPECT_THAT(capture.writes, ElementsAre("Failed writing log line: No space left on device\n",
                                          "Failed writing log line: No space left on device\n"));
}

TEST_F(LoggerTest, HooksRunOutsideTheLockSoTheyMayLog) {
  // The entry logged by the hook is a trace entry, which the default Info threshold would drop.
  logger.setLevel(Level::Trace);
  auto hook = std::make_shared<RecordingHook>(std::vector{Level::Error});
  // Logs from inside `fire`, which would deadlock if the logger still held a mutex there. The hook
  // handles only Error, so this trace entry does not fire it again. Its line comes first because
  // the error's own line waits for the hooks.
  hook->onFire = [this] { logger.withField("to", "ops@example.com").trace("SubmissionMailer:SendEmail()"); };
  logger.addHook(hook);
  logger.error("e");
  EXPECT_THAT(capture.writes,
              ElementsAre("level=trace msg=\"SubmissionMailer:SendEmail()\" to=ops@example.com\n", "level=error msg=e\n"));
}

// The second line is still coloured although the output no longer claims to be a terminal: the
// answer from the first line is kept.
TEST_F(LoggerTest, TerminalIsDecidedOnceAtTheFirstLine) {
  capture.terminal = true;
  logger.info("a");
  capture.terminal = false;
  logger.info("b");
  EXPECT_EQ(capture.terminalQuestions, 1);
  ASSERT_EQ(capture.writes.size(), 2u);
  EXPECT_THAT(capture.writes[1], StartsWith("\x1b[36mINFO\x1b[0m b"));
}

// Eight threads write 200 lines each, so 1600 separate writes are expected. Lines of different
// threads may come in any order, but those of one thread must keep theirs, as each call writes its
// line before it returns.
TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) logger.withField("thread", t).withField("i", i).info("concurrent line");
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(capture.writes.size(), static_cast<std::size_t>(kThreads * kLines));
  // The next line number expected from each thread, starting at 0.
  std::array<int, kThreads> next{};
  for (const auto& line : capture.writes) {
    int i = -1;
    int t = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "level=info msg=\"concurrent line\" i=%d thread=%d\n", &i, &t), 2) << line;
    // sscanf does not check the text after the last number, so the line is rebuilt from the parsed
    // values and compared as a whole.
    ASSERT_EQ(line, "level=info msg=\"concurrent line\" i=" + std::to_string(i) + " thread=" + std::to_string(t) + "\n");
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "lines of one thread stay in order";
  }
}

}  // namespace
}  // namespace corvane::logging
