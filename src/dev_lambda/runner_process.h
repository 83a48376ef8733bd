#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "dev_lambda/bounds.h"
#include "dev_lambda/lua_sandbox.h"
#include "errors/error.h"

// Running a handler in a runner process of its own (corvane-dev-lambda-runner),
// which the service can stop whatever the script does: a long call into a C
// function included. The service is multi-threaded, so it never runs Lua in
// a copy of itself: it spawns the runner program afresh (posix_spawn), gives
// it the request on its standard input and reads its prints and result from
// a pipe (runner_protocol.h).
//
// The runner limits itself before it reads anything: CPU time (RLIMIT_CPU:
// SIGXCPU at SandboxLimits::cpu, SIGKILL a second later), address space
// (RLIMIT_AS: runnerAddressSpace; not in a build with AddressSanitizer, see
// runner_main.cpp), no core files; and it dies with the service's thread
// that started it. The service kills it with SIGKILL when the wall-clock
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

  // Runs the handler in a fresh runner process; waits for a free slot first
  // (at most RunnerOptions::concurrentRuns at once), until the deadline.
  Result<std::optional<std::string>> run(const HandlerRun& run, const std::function<bool()>& cancelled,
                                         RunnerUsage* usage = nullptr);

  const std::string& program() const { return program_; }

 private:
  // Takes a slot; false when the deadline passed or the call was cancelled first (*cancel set).
  bool acquire(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& cancelled, bool* cancel);
  void release();

  std::string program_;
  int slots_;
  int busy_ = 0;
  std::mutex mutex_;
  std::condition_variable freed_;
};

}  // namespace corvane::devlambda
