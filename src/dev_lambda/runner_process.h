#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dev_lambda/bounds.h"
#include "dev_lambda/lua_sandbox.h"
#include "errors/error.h"

// Running a handler in a runner process of its own (corvane-dev-lambda-runner),
// which the service can stop whatever the script does: a long call into a C
// function included. The service is multi-threaded, so it never runs Lua in
// a copy of itself: it spawns the runner program afresh (posix_spawn), gives
// it the request on its standard input (a socket) and reads its prints and
// result from a pipe (runner_protocol.h).
//
// Starting a process takes longer than many runs, so a few runners are
// started ahead (RunnerOptions::spareRunners, by a thread of the Runner's
// own), each waiting for its request with its limits already in place: a
// run takes one of them when there is one, and only spawns a runner itself
// when there is none. Each runner still serves one run only. The spares are
// started with the limits of the last run (or of prepare()); a run with
// other limits has them stopped and started again with its own.
//
// The runner limits itself before it reads anything: CPU time (RLIMIT_CPU:
// SIGXCPU at SandboxLimits::cpu, SIGKILL a second later; counted from its
// start, so time spent waiting as a spare costs none), address space
// (RLIMIT_AS: runnerAddressSpace; not in a build with AddressSanitizer, see
// runner_main.cpp), no core files; and it dies with the service's thread
// that started it (the Runner's own thread for a spare). The service kills it with SIGKILL when the wall-clock
// limit or the call's deadline has passed (after bounds::kKillGrace), or
// when `cancelled` says the call was given up (asked every
// bounds::kPollInterval), and always reaps it before answering.
//
// Results are those of runHandler (lua_sandbox.h), and besides, each message
// naming the lambda by its chunk name ("lambda <id>"):
//   DEADLINE_EXCEEDED  "lambda <id> ran longer than its limit of N ms", or
//                      "lambda <id> did not finish before the call's deadline"
//                      (whether the runner noticed it or was killed), or
//                      "lambda <id> used more than its N s of CPU time";
//   RESOURCE_EXHAUSTED "lambda <id> exceeded the runner's address space of N bytes";
//   CANCELLED          "lambda <id> was cancelled by its caller";
//   INTERNAL           the runner could not be started, broke the protocol,
//                      or ended without a result.
namespace corvane::devlambda {

// corvane-dev-lambda-runner in the folder of the running program (/proc/self/exe).
std::string runnerBesideThisProgram();

// The address space a runner may have for the given limits.
std::size_t runnerAddressSpace(const SandboxLimits& limits);

struct RunnerOptions {
  std::string program;  // the runner program; empty: runnerBesideThisProgram()
  int concurrentRuns = bounds::kConcurrentRuns;
  int spareRunners = bounds::kSpareRunners;  // 0: every run spawns its runner
};

// How a runner process ended, for the log.
struct RunnerUsage {
  pid_t pid = 0;
  std::chrono::milliseconds cpu{0};
  long peakRssKib = 0;
  std::string end;  // "exit 0", "signal 24", ...
};

class Runner {
 public:
  explicit Runner(RunnerOptions options = {});
  // Stops and reaps the spare runners.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the spare runners for runs with these limits, without waiting for them.
  void prepare(const SandboxLimits& limits);

  // Runs the handler in a fresh runner process (a spare when there is one);
  // waits for a free slot first (at most RunnerOptions::concurrentRuns at
  // once), until the deadline.
  Result<std::optional<std::string>> run(const HandlerRun& run, const std::function<bool()>& cancelled,
                                         RunnerUsage* usage = nullptr);

  const std::string& program() const { return program_; }

  // A runner process started and not yet given its request: its standard
  // input (our end of a socket) and output (the read end of a pipe).
  struct Started {
    pid_t pid = 0;
    int input = -1;
    int output = -1;
  };

 private:
  // Takes a slot; false when the deadline passed or the call was cancelled first (*cancel set).
  bool acquire(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& cancelled, bool* cancel);
  void release();
  // A spare started with these arguments, if one waits; spares started with
  // others are stopped, and those arguments become the ones spares start with.
  std::optional<Started> takeSpare(const std::vector<std::string>& args);
  // Keeps spareRunners spares started, until the Runner goes.
  void keepSpares();

  std::string program_;
  int slots_;
  int busy_ = 0;
  std::mutex mutex_;
  std::condition_variable freed_;

  const std::size_t spareRunners_;
  std::mutex spareMutex_;
  std::condition_variable sparesWanted_;
  std::vector<std::string> spareArgs_;  // empty until the first run or prepare()
  std::deque<Started> spares_;
  bool stopping_ = false;
  std::thread spareStarter_;  // last: started once the rest is ready
};

}  // namespace corvane::devlambda
