// Lambdas that try to escape their limits, run through the service over gRPC
// on loopback: each run is a runner process that is stopped at its CPU
// limit, its wall-clock limit, its call's deadline or its caller's
// cancellation, whose answer, prints and error texts stay within their
// bounds, and which is gone when the call returns.
#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sstream>
#include <thread>

#include "dev_lambda/runner_protocol.h"
#include "dev_lambda/tests/lambda_service_on_loopback.h"
#include "dev_lambda/text_cap.h"

namespace corvane::devlambda {
namespace {

namespace lambdapb = corvane::lambda::v1;
namespace storepb = corvane::store::v1;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Sets only the agent id, so the other members of the normal answer below are the defaults that
// the device JSON writes out.
constexpr const char* kEvent = R"({"config":{"agentId":"agent-1"},"deviceId":"dev-1"})";
// A harmless lambda that the tests run after a stopped one, to see that the service still answers.
// It changes one member, so its answer cannot be confused with the event's own configuration.
constexpr const char* kNormalScript = "function handler(event) event.config.tags = { 'ok' } return event.config end";
constexpr const char* kNormalAnswer =
    R"({"id":"","agentId":"agent-1","subscriptions":[],"fileIds":[],"serviceInstances":[],"bundles":[],)"
    R"("systemdServices":[],"lambdas":[],"tags":["ok"],"lambdaTriggerTypes":[],"aptKeyFileIds":[],"aptSources":[],)"
    R"("fileInfos":[],"luaModules":[],"endpoints":[]})";

// A file of /proc, empty when its process has gone meanwhile.
std::string procFile(const std::string& path) {
  // Reads piece by piece until nothing more comes instead of asking for the size first, because
  // files of /proc report a size of zero.
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
  ::close(fd);
  return text;
}

// The runner processes this process has started and not yet reaped (a
// zombie has no executable left to name, so its name stands for it).
std::vector<pid_t> runnerChildren() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    // Process directories have only digits in their names; the rest of /proc is skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = procFile("/proc/" + pid + "/stat");
    // The process name stands in parentheses and may itself contain one, so the last closing
    // parenthesis ends it, not the first.
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    // Skips ") " to reach the state and the parent's pid: "42 (name) S 7 ..." gives S and 7. If
    // the text ends early, parent stays 0 and matches no process of interest.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // Linux keeps only the first 15 bytes of a process name, and "corvane-dev-lam" is exactly that
    // long. Other programs can share this beginning, so the executable is looked at as well.
    if (parent != ::getpid() || name.rfind("corvane-dev-lam", 0) != 0) continue;
    char exe[4096];
    // readlink does not end its result with a zero byte, so the string is built from the returned
    // length. A failure leaves the name empty, as for a zombie.
    const ssize_t length = ::readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
    const std::string program = length > 0 ? std::string(exe, static_cast<std::size_t>(length)) : "";
    if (program.empty() || program.find("corvane-dev-lambda-runner") != std::string::npos) {
      found.push_back(std::stoi(pid));
    }
  }
  ::closedir(proc);
  return found;
}

// Polls every 20 ms until the predicate holds. The predicate is asked before the clock, so a
// condition that already holds succeeds whatever the timeout, and the wait can overrun its end by
// about one pause. The steady clock keeps it independent of changes to the system time.
template <typename Predicate>
bool waitUntil(Predicate predicate, Clock::duration timeout) {
  const auto end = Clock::now() + timeout;
  while (!predicate()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// Small limits, so that the suite stays fast: one CPU second, a wall clock
// far beyond it, and a small print bound.
SandboxLimits testLimits() {
  // The instruction budget is set high, so that a script which spins inside a library function
  // meets the CPU or wall-clock limit.
  SandboxLimits limits;
  limits.instructions = 1'000'000'000;
  limits.wallClock = seconds(20);
  limits.cpu = seconds(1);
  limits.printBytes = 10'000;
  return limits;
}

// The service with the given limits, and the runner built beside it, on
// loopback; its lambdas in a Store on loopback. Without spare runners, so
// that every runner process here is that of a run (spares have a test of
// their own below).
class Platform {
 public:
  Platform(const std::vector<std::pair<std::string, std::string>>& lambdas, SandboxLimits limits)
      : lambda_(lambdas, limits, RunnerOptions{.program = DEV_LAMBDA_RUNNER_BINARY, .spareRunners = 0}) {}

  // For callers that set a deadline or cancel from another thread. The context must stay alive
  // until the call has returned.
  std::pair<grpc::Status, lambdapb::RunLambdaResponse> run(const std::string& id, grpc::ClientContext& context) {
    return lambda_.run(id, kEvent, context);
  }
  std::pair<grpc::Status, lambdapb::RunLambdaResponse> run(const std::string& id) { return lambda_.run(id, kEvent); }

  corvane::testing::LogCapture& logs() { return lambda_.logs(); }

 private:
  testing::LambdaServiceOnLoopback lambda_;
};

// A string function that runs for long is a single call for Lua, during which its instruction
// count does not advance; only limits on the process from outside can end it. Each case checks the
// status, the time taken, the log and that no runner is left, then runs the normal lambda on the
// same service.
TEST(HostileLambdas, AreStoppedWithinTheirBoundsAndTheServiceGoesOn) {
  // Lua source that is pasted into a script, so the 9 MiB are made in the runner and not in this
  // test.
  const std::string xs = "string.rep('x', 9 * 1024 * 1024)";
  struct Case {
    std::string id;
    std::string script;
    grpc::StatusCode code;
    std::string message;
    SandboxLimits limits = testLimits();
  };
  // Turns the usual order around: one second of wall clock against 60 of CPU time, so that the
  // wall clock is reached first.
  SandboxLimits shortWallClock = testLimits();
  shortWallClock.wallClock = seconds(1);
  shortWallClock.cpu = seconds(60);
  // Lua's position counts towards the error bound, so the letters that remain are the bound less
  // this text: 2048 - 21 = 2027.
  const std::string errorText = "lambda long-error:1: ";
  const std::string newlinesText = "lambda newlines-error:1: ";
  // string.rep of an empty text loops without needing memory, so the memory limit cannot end it.
  // The many-references lambda holds only one text of 1 MiB, but its JSON repeats it for each tag:
  // the fourth already makes 4194304 bytes, over the 4190208 allowed.
  const std::vector<Case> cases = {
      {"find", "function handler(event) return string.find(string.rep('a', 100000), '.-.-.-.-b') end",
       grpc::StatusCode::DEADLINE_EXCEEDED, "lambda find used more than its 1 s of CPU time"},
      {"rep", "function handler(event) string.rep('', 5e9) end", grpc::StatusCode::DEADLINE_EXCEEDED,
       "lambda rep used more than its 1 s of CPU time"},
      {"rep-forever", "function handler(event) string.rep('', math.maxinteger) end",
       grpc::StatusCode::DEADLINE_EXCEEDED, "lambda rep-forever used more than its 1 s of CPU time"},
      {"move", "function handler(event) table.move({}, 1, 1e9, 1, {}) end", grpc::StatusCode::DEADLINE_EXCEEDED,
       "lambda move used more than its 1 s of CPU time"},
      {"rep-wall-clock", "function handler(event) string.rep('', math.maxinteger) end",
       grpc::StatusCode::DEADLINE_EXCEEDED, "lambda rep-wall-clock ran longer than its limit of 1000 ms",
       shortWallClock},
      {"big-answer",
       "function handler(event) local s = " + xs +
           " event.config.tags = {} for i = 1, 100 do event.config.tags[i] = s end return event.config end",
       grpc::StatusCode::RESOURCE_EXHAUSTED, "lambda big-answer answered with more than 4190208 bytes of device JSON"},
      {"many-references",
       "function handler(event) local s = string.rep('x', 1024 * 1024) event.config.tags = {} "
       "for i = 1, 100 do event.config.tags[i] = s end return event.config end",
       grpc::StatusCode::RESOURCE_EXHAUSTED,
       "lambda many-references answered with more than 4190208 bytes of device JSON"},
      {"long-error", "function handler(event) error(string.rep('x', 8 * 1024 * 1024)) end",
       grpc::StatusCode::INVALID_ARGUMENT,
       "lambda handler failed: " + errorText + std::string(bounds::kErrorTextBytes - errorText.size(), 'x') +
           " [error text cut at 2048 bytes]"},
      // Bytes that the grpc-message trailer percent-encodes, three for one: the message still reaches the caller.
      {"newlines-error", "function handler(event) error(string.rep('\\n', 8 * 1024 * 1024)) end",
       grpc::StatusCode::INVALID_ARGUMENT,
       "lambda handler failed: " + newlinesText + std::string(bounds::kErrorTextBytes - newlinesText.size(), '\n') +
           " [error text cut at 2048 bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A service of its own for each case, because the limits are fixed when it is built. The log
    // then also holds the failure of this case alone.
    Platform platform({{c.id, c.script}, {"normal", kNormalScript}}, c.limits);
    const auto start = Clock::now();
    const auto [status, response] = platform.run(c.id);
    const auto took = Clock::now() - start;
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_FALSE(response.has_event_json());
    // Leaves ten seconds for starting the processes and for a busy machine. The cases with a CPU
    // limit get 20 + 10 seconds, although they should need little more than one.
    EXPECT_LT(took, c.limits.wallClock + seconds(10));
    // Applies only to the case whose wall clock is one second. The others have 20 seconds and are
    // meant to end earlier, by another limit.
    if (c.limits.wallClock < seconds(2)) {
      EXPECT_GE(took, c.limits.wallClock);  // not stopped before its limit
    }
    // Asked once, without waiting: the runner must be reaped before the call returns, not some
    // time later.
    EXPECT_EQ(runnerChildren(), std::vector<pid_t>());

    // The failure is logged with the message, which is bounded.
    const auto failures = platform.logs().linesWith("msg=\"Failed running lambda\"");
    // Stops the test when the line is missing, since the checks below read the first element.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("lambda=" + c.id), std::string::npos);
    EXPECT_LT(failures[0].size(), 2 * bounds::kErrorTextBytes + 1024);  // a newline is logged as two bytes
    // Forty bytes are enough to recognise the message and end before its first line break: the
    // fixed start of the newlines case is 48 bytes long, and the log writes line breaks
    // differently.
    EXPECT_NE(failures[0].find(c.message.substr(0, 40)), std::string::npos);

    const auto [after, answer] = platform.run("normal");
    ASSERT_TRUE(after.ok()) << after.error_message();
    EXPECT_EQ(answer.event_json(), kNormalAnswer);
    EXPECT_EQ(runnerChildren(), std::vector<pid_t>());
  }
}

TEST(HostileLambdas, PrintingAHundredMegabytesLogsOnlyThePrintBound) {
  // 100,000 lines of 1,000 bytes. Each line costs its text and 64 bytes: nine
  // lines fit in 10,000 bytes, the tenth is cut to what is left (424 - 64).
  Platform platform({{"printer",
                      "function handler(event) local line = string.rep('x', 1000) "
                      "for i = 1, 100000 do print(line) end end"},
                     {"normal", kNormalScript}},
                    testLimits());
  // Printing too much is no error: the run goes on to its end and succeeds, and only the surplus
  // output is lost.
  const auto [status, response] = platform.run("printer");
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(response.has_event_json());
  EXPECT_EQ(runnerChildren(), std::vector<pid_t>());

  const std::string prefix = "level=info msg=\"Lambda printed\" component=dev-lambda lambda=printer text=";
  // 9 * (1000 + 64) = 9576 bytes are used up by nine lines, which leaves the 424 for the tenth.
  // Less its 64 that is 360 letters. Its value is in quotes because the mark contains spaces,
  // which the nine plain lines do not.
  std::vector<std::string> expected(9, prefix + std::string(1000, 'x') + "\n");
  expected.push_back(prefix + "\"" + std::string(360, 'x') + " [print output of this run cut at 10000 bytes]\"\n");
  // Should the lines differ, the output also shows a logged failure, which would explain missing
  // prints.
  EXPECT_EQ(platform.logs().linesWith("Lambda printed"), expected)
      << ::testing::PrintToString(platform.logs().linesWith("Failed running lambda"));

  const auto [after, answer] = platform.run("normal");
  ASSERT_TRUE(after.ok()) << after.error_message();
  EXPECT_EQ(answer.event_json(), kNormalAnswer);
}

// The end of a call must reach the runner even while the script is inside one long library call
// and cannot look at a deadline itself.
TEST(HostileLambdas, ACancelledOrExpiredCallKillsItsRunner) {
  struct Case {
    std::string name;
    bool cancel;  // else the call's deadline of one second passes
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"cancelled", true, "lambda spin was cancelled by its caller"},
      {"deadline", false, "lambda spin did not finish before the call's deadline"},
  };
  SandboxLimits limits = testLimits();
  // Both limits are raised far beyond the call's one second, so that neither can be the reason why
  // the runner ends.
  limits.wallClock = seconds(60);
  limits.cpu = seconds(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform platform({{"spin", "function handler(event) string.rep('', math.maxinteger) end"},
                       {"normal", kNormalScript}},
                      limits);
    grpc::ClientContext context;
    // The cancelled call gets five minutes, so that its deadline cannot come before the
    // cancellation.
    context.set_deadline(std::chrono::system_clock::now() + (c.cancel ? std::chrono::minutes(5) : seconds(1)));
    grpc::Status status;
    // The call blocks, so it runs on a thread of its own while this one watches the processes. The
    // status is written there and may be read only after join.
    std::thread call([&] { status = platform.run("spin", context).first; });
    // Waits for the runner to exist, so that the cancellation meets a started process and not a
    // call that is still on its way.
    ASSERT_TRUE(waitUntil([] { return runnerChildren().size() == 1; }, seconds(30)));
    const auto stopped = Clock::now();
    if (c.cancel) context.TryCancel();
    call.join();
    EXPECT_EQ(status.error_code(), c.cancel ? grpc::StatusCode::CANCELLED : grpc::StatusCode::DEADLINE_EXCEEDED);

    // The runner is killed and reaped, well before any of its limits.
    EXPECT_TRUE(waitUntil([] { return runnerChildren().empty(); }, seconds(30)));
    // Less than the 60 seconds of either limit, which shows that the end of the call stopped the
    // runner.
    EXPECT_LT(Clock::now() - stopped, limits.wallClock);
    // Waited for, because the client can get its status before the service has written its log
    // line: a cancelled call returns on the client's side at once.
    ASSERT_TRUE(waitUntil([&] { return !platform.logs().linesWith(c.logged).empty(); }, seconds(30)))
        << ::testing::PrintToString(platform.logs().lines());
    const auto failures = platform.logs().linesWith("msg=\"Failed running lambda\"");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("lambda=spin"), std::string::npos);
    EXPECT_NE(failures[0].find(c.cancel ? "code=CANCELLED" : "code=DEADLINE_EXCEEDED"), std::string::npos);

    const auto [after, answer] = platform.run("normal");
    ASSERT_TRUE(after.ok()) << after.error_message();
    EXPECT_EQ(answer.event_json(), kNormalAnswer);
  }
}

// A program that cannot be started must give an error for that run and leave this process working.
// The runner is used directly here, without the service.
TEST(RunnerProcess, AMissingRunnerProgramFailsTheRunOnly) {
  Runner runner(RunnerOptions{.program = "/nonexistent/corvane-dev-lambda-runner"});
  HandlerRun run;
  run.script = kNormalScript;
  run.chunkName = "lambda t";
  run.eventJson = kEvent;
  const auto answer = runner.run(run, {});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().toGrpcStatus().error_code(), grpc::StatusCode::INTERNAL);
  // The system's own text for a missing file is part of the message, so a wrong path can be seen
  // from the status alone.
  EXPECT_EQ(answer.error().message(),
            "cannot start the lambda runner /nonexistent/corvane-dev-lambda-runner: No such file or directory");

  // The same run with the real program succeeds, so the failure above came from the path and not
  // from the request.
  Runner real(RunnerOptions{.program = DEV_LAMBDA_RUNNER_BINARY});
  const auto ok = real.run(run, {});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(**ok, kNormalAnswer);
}

// The tests call this inside the call of run, so a script passed as a literal, which becomes a
// temporary string, lives until that run has returned.
HandlerRun handlerRun(const std::string& script, const SandboxLimits& limits) {
  HandlerRun run;
  run.script = script;
  run.chunkName = "lambda t";
  run.eventJson = kEvent;
  run.limits = limits;
  return run;
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

// One Runner goes through the steps in order, and each step starts from the full set of spares
// that the one before waited for. Leaving out a wait would let a step look at a set that is still
// being refilled.
TEST(RunnerProcess, SpareRunnersAreStartedAheadWithTheirLimitsAndEachServesOneRun) {
  constexpr int kSpares = 2;
  const SandboxLimits limits = testLimits();
  // Held by a pointer so that it can be destroyed before the test ends and the processes counted
  // afterwards.
  auto runner = std::make_unique<Runner>(RunnerOptions{.program = DEV_LAMBDA_RUNNER_BINARY, .spareRunners = kSpares});
  // The spares are started for these very limits; the runs below that should get a spare pass the
  // same ones.
  runner->prepare(limits);
  ASSERT_TRUE(waitUntil([] { return runnerChildren().size() == kSpares; }, seconds(30)));
  const std::vector<pid_t> spares = runnerChildren();

  // A run takes a spare, answers, and that runner is reaped with the call; another spare replaces it.
  RunnerUsage usage;
  const auto answer = runner->run(handlerRun(kNormalScript, limits), {}, &usage);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(**answer, kNormalAnswer);
  // The pid was already there before the run, so the runner was a spare and not started for the
  // call.
  EXPECT_TRUE(contains(spares, usage.pid));
  EXPECT_EQ(usage.end, "exit 0");
  // Not waited for: the used runner must be gone when run returns. Only its replacement may take
  // time.
  EXPECT_FALSE(contains(runnerChildren(), usage.pid));
  ASSERT_TRUE(waitUntil([] { return runnerChildren().size() == kSpares; }, seconds(30)));

  // A spare that died while it waited is never given a run.
  const std::vector<pid_t> waiting = runnerChildren();
  for (const pid_t pid : waiting) {
    ::kill(pid, SIGKILL);
    // State Z means that the process has ended but is not yet reaped. Waiting for it makes sure
    // that the next run finds dead spares and not dying ones.
    ASSERT_TRUE(waitUntil([pid] { return procFile("/proc/" + std::to_string(pid) + "/stat").find(") Z ") !=
                                         std::string::npos; },
                          seconds(30)));
  }
  RunnerUsage afterKill;
  const auto again = runner->run(handlerRun(kNormalScript, limits), {}, &afterKill);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(**again, kNormalAnswer);
  // The run succeeded with a process other than the two killed ones, so the dead spares were
  // passed over without the caller noticing.
  EXPECT_FALSE(contains(waiting, afterKill.pid));
  ASSERT_TRUE(waitUntil([] { return runnerChildren().size() == kSpares; }, seconds(30)));

  // A spare has its CPU limit in place before it gets its request.
  RunnerUsage spin;
  const std::vector<pid_t> beforeSpin = runnerChildren();
  // Spins in a single library call, so only the CPU limit of one second can stop it soon.
  const auto stopped = runner->run(handlerRun("function handler(event) string.rep('', math.maxinteger) end", limits),
                                   {}, &spin);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().toGrpcStatus().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(stopped.error().message(), "lambda t used more than its 1 s of CPU time");
  // Shows that the stopped runner was one of the waiting spares, and so that the limit held in a
  // process started before the request was known.
  EXPECT_TRUE(contains(beforeSpin, spin.pid));
  ASSERT_TRUE(waitUntil([] { return runnerChildren().size() == kSpares; }, seconds(30)));

  // A run with other limits stops the spares of the old ones; they start again with the new ones.
  SandboxLimits other = limits;
  // One differing bound is enough to make the waiting spares unfit, since they were started with
  // the old value.
  other.printBytes = 5'000;
  const std::vector<pid_t> old = runnerChildren();
  RunnerUsage otherUsage;
  const auto otherAnswer = runner->run(handlerRun(kNormalScript, other), {}, &otherUsage);
  ASSERT_TRUE(otherAnswer.ok()) << otherAnswer.error().message();
  EXPECT_EQ(**otherAnswer, kNormalAnswer);
  EXPECT_FALSE(contains(old, otherUsage.pid));
  // Counting alone would also accept the old spares, so their pids must be gone too. front and
  // back are both of them, as there are two.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto now = runnerChildren();
        return now.size() == kSpares && !contains(now, old.front()) && !contains(now, old.back());
      },
      seconds(30)));

  // None outlives the Runner.
  runner.reset();
  // Asked without waiting, so destroying the Runner must itself stop and reap its spares.
  EXPECT_EQ(runnerChildren(), std::vector<pid_t>());
}

// Covers the three things that pass between service and runner: the arguments at its start, the
// request, and the frames that come back.
TEST(RunnerProtocol, ArgumentsRequestsAndFramesReadBackAsWritten) {
  // The values all differ, so two fields swapped on the way would show.
  runner::Arguments arguments;
  arguments.parentPid = 4321;
  arguments.addressSpaceBytes = 123456789;
  arguments.limits.memoryBytes = 1;
  arguments.limits.instructions = 2;
  arguments.limits.wallClock = milliseconds(3);
  arguments.limits.cpu = seconds(4);
  arguments.limits.answerBytes = 5;
  arguments.limits.printBytes = 6;
  arguments.limits.errorTextBytes = 7;
  std::string error;
  const auto read = runner::parseArguments(runner::toArguments(arguments), error);
  ASSERT_TRUE(read.has_value()) << error;
  // Comparing the written forms covers all the arguments at once. A value lost already in writing
  // would be missing on both sides, which is why the CPU limit is also read directly below.
  EXPECT_EQ(runner::toArguments(*read), runner::toArguments(arguments));
  EXPECT_EQ(read->limits.cpu, seconds(4));

  EXPECT_FALSE(runner::parseArguments({"--parent-pid=1"}, error).has_value());
  EXPECT_EQ(error, "missing argument --address-space-bytes");
  // The malformed value is reported although other arguments are missing as well, so the message
  // points at what was given.
  EXPECT_FALSE(runner::parseArguments({"--cpu-seconds=x"}, error).has_value());
  EXPECT_EQ(error, "malformed argument --cpu-seconds=x");
  EXPECT_FALSE(runner::parseArguments({"--colour=red"}, error).has_value());
  EXPECT_EQ(error, "unknown argument --colour=red");

  // An odd number of nanoseconds, so that rounding to a coarser unit would be noticed.
  const auto deadline = Clock::time_point(std::chrono::nanoseconds(987654321012345));
  const auto request =
      runner::decodeRequest(runner::encodeRequest(deadline, "lambda t", "script", std::string("e\0v", 3)));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->deadline, deadline);
  EXPECT_EQ(request->chunkName, "lambda t");
  EXPECT_EQ(request->script, "script");
  EXPECT_EQ(request->eventJson, std::string("e\0v", 3));
  // The length has to fit exactly: one byte too many is refused, and so is a request cut off after
  // seven bytes.
  EXPECT_FALSE(runner::decodeRequest(runner::encodeRequest(deadline, "a", "b", "c") + "x").has_value());
  EXPECT_FALSE(runner::decodeRequest(runner::encodeRequest(deadline, "a", "b", "c").substr(0, 7)).has_value());

  // Frames arrive in pieces; one over the bound breaks the output before its payload is read.
  const std::string stream = runner::encodeFrame(runner::FrameKind::Print, "hello") +
                             runner::encodeFailure(grpc::StatusCode::RESOURCE_EXHAUSTED, "too big");
  // Payloads may have up to 16 bytes here, enough for both frames of the stream.
  runner::FrameReader frames(16);
  std::vector<runner::Frame> got;
  // Feeding single bytes puts a break at each possible place, also inside a frame's header. next
  // gives nothing until a frame is complete.
  for (char byte : stream) {
    frames.append(std::string_view(&byte, 1));
    while (auto frame = frames.next()) got.push_back(*frame);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, "hello");
  const auto failure = runner::decodeFailure(got[1].payload);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->first, grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(failure->second, "too big");
  // No bytes are left over, so the stream ended at the end of a frame.
  EXPECT_FALSE(frames.partial());

  runner::FrameReader bounded(16);
  // Only the first five bytes arrive. They announce 17 bytes against a bound of 16, and that alone
  // must break the reader, before it collects a payload that is too long.
  bounded.append(runner::encodeFrame(runner::FrameKind::Answer, std::string(17, 'a')).substr(0, 5));
  EXPECT_FALSE(bounded.next().has_value());
  EXPECT_TRUE(bounded.broken());
  runner::FrameReader unknown(16);
  // The length is given because the zero bytes would otherwise end the literal after the z. The
  // announced size is zero, so it is the unknown kind that breaks the reader.
  unknown.append(std::string("z\0\0\0\0", 5));
  EXPECT_FALSE(unknown.next().has_value());
  EXPECT_TRUE(unknown.broken());
}

TEST(TextCap, CutsAtAUtf8BoundaryAndMarksTheCut) {
  // A text of exactly the allowed length is neither cut nor marked.
  EXPECT_EQ(capText("short", 5, " [cut]"), "short");
  // The mark comes on top of the limit: five bytes of text are kept and " [cut]" follows, so the
  // result is longer than 5.
  EXPECT_EQ(capText("longer", 5, " [cut]"), "longe [cut]");
  // "ä" is two bytes: a cut inside it leaves it out whole.
  EXPECT_EQ(capText("abc\xc3\xa4z", 4, " [cut]"), "abc [cut]");
  // Here the limit falls just behind the two bytes of ä, 3 + 2 = 5, so the letter stays and only
  // the z is lost.
  EXPECT_EQ(capText("abc\xc3\xa4z", 5, " [cut]"), "abc\xc3\xa4 [cut]");
  EXPECT_EQ(capErrorText(std::string(20, 'e'), 10), "eeeeeeeeee [error text cut at 10 bytes]");
}

}  // namespace
}  // namespace corvane::devlambda
