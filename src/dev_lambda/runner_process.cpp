#include "dev_lambda/runner_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "dev_lambda/runner_protocol.h"
#include "dev_lambda/text_cap.h"

extern char** environ;  // NOLINT: POSIX declares it nowhere

namespace corvane::devlambda {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kRunnerProgram = "corvane-dev-lambda-runner";

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The descriptor numbered above standard input, output and error (close-on-exec),
// so that moving it onto one of them in the runner never clashes with another.
Fd aboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return Fd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return Fd(moved);
}

std::string systemError(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Starts the runner with `input` as its standard input and `output` as its
// standard output, every signal unblocked and the usual ones at their default
// action (the service blocks its stop signals in every thread), in a process
// group of its own (a terminal's Ctrl-C goes to the service, which stops it).
int spawn(const std::string& program, std::vector<std::string>& args, int input, int output, pid_t* pid) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) return error;
  if (const int error = posix_spawnattr_init(&attributes); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGXCPU, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, signal);
  }
  int error = posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
  if (error == 0) {
    error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (error == 0) error = posix_spawn(pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// Why the service stopped reading a runner.
enum class Stop { None, Deadline, Cancelled, Broken };

using Started = Runner::Started;

// Starts the runner with `args`: it sets its limits and waits for its request.
// The error number when it could not be started.
int startRunner(const std::string& program, std::vector<std::string> args, Started* started) {
  // Standard input is a socket, so that writing the request to a runner that
  // has died fails (MSG_NOSIGNAL) rather than raising SIGPIPE.
  int inputEnds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputEnds) != 0) return errno;
  Fd input = aboveStandardStreams(inputEnds[0]);
  Fd runnerInput = aboveStandardStreams(inputEnds[1]);
  int outputEnds[2];
  if (::pipe2(outputEnds, O_CLOEXEC) != 0) return errno;
  Fd output = aboveStandardStreams(outputEnds[0]);
  Fd runnerOutput = aboveStandardStreams(outputEnds[1]);
  if (!input || !runnerInput || !output || !runnerOutput) return errno != 0 ? errno : EMFILE;
  args.insert(args.begin(), program);
  pid_t pid = 0;
  if (const int error = spawn(program, args, runnerInput.get(), runnerOutput.get(), &pid); error != 0) return error;
  *started = Started{pid, input.release(), output.release()};
  return 0;
}

// Kills a runner that was not given its request, or has finished with it, and reaps it.
void discard(const Started& started) {
  if (started.input >= 0) ::close(started.input);
  if (started.output >= 0) ::close(started.output);
  ::kill(started.pid, SIGKILL);
  while (::waitpid(started.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Whether a started runner still waits: a spare that has ended (killed from
// outside, say) is reaped here and never given a run.
bool stillWaiting(const Started& started) {
  int status = 0;
  const pid_t done = ::waitpid(started.pid, &status, WNOHANG);
  if (done == 0) return true;
  if (started.input >= 0) ::close(started.input);
  if (started.output >= 0) ::close(started.output);
  return false;
}

// What writing the request came to.
enum class Sent { Whole, RunnerGone, Deadline, Cancelled };

// Writes the whole request to the runner's standard input, then closes it;
// gives up at `killAt` or when the call is cancelled.
Sent sendRequest(Fd& input, std::string_view request, Clock::time_point killAt, const std::function<bool()>& cancelled) {
  while (!request.empty()) {
    const ssize_t sent = ::send(input.get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      request.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Sent::RunnerGone;
    if (cancelled && cancelled()) return Sent::Cancelled;
    const auto now = Clock::now();
    if (now >= killAt) return Sent::Deadline;
    pollfd ready{input.get(), POLLOUT, 0};
    const auto wait = std::chrono::ceil<milliseconds>(std::min<Clock::duration>(bounds::kPollInterval, killAt - now));
    if (::poll(&ready, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return Sent::RunnerGone;
  }
  input.reset();
  return Sent::Whole;
}

}  // namespace

std::string runnerBesideThisProgram() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string(kRunnerProgram);
  return (self.parent_path() / kRunnerProgram).string();
}

std::size_t runnerAddressSpace(const SandboxLimits& limits) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t extra = limits.memoryBytes > (kMax - bounds::kAddressSpaceBaseBytes) / bounds::kAddressSpacePerMemoryByte
                                ? kMax - bounds::kAddressSpaceBaseBytes
                                : limits.memoryBytes * bounds::kAddressSpacePerMemoryByte;
  return bounds::kAddressSpaceBaseBytes + extra;
}

Runner::Runner(RunnerOptions options)
    : program_(options.program.empty() ? runnerBesideThisProgram() : std::move(options.program)),
      slots_(std::max(options.concurrentRuns, 1)),
      spareRunners_(static_cast<std::size_t>(std::max(options.spareRunners, 0))) {
  if (spareRunners_ > 0) spareStarter_ = std::thread([this] { keepSpares(); });
}

Runner::~Runner() {
  {
    std::lock_guard lock(spareMutex_);
    stopping_ = true;
  }
  sparesWanted_.notify_all();
  if (spareStarter_.joinable()) spareStarter_.join();
  for (const Started& spare : spares_) discard(spare);
}

namespace {

// The arguments of runners for runs with these limits.
std::vector<std::string> runnerArguments(const SandboxLimits& limits) {
  runner::Arguments arguments;
  arguments.parentPid = ::getpid();
  arguments.limits = limits;
  arguments.addressSpaceBytes = runnerAddressSpace(limits);
  return runner::toArguments(arguments);
}

}  // namespace

void Runner::prepare(const SandboxLimits& limits) {
  if (spareRunners_ == 0) return;
  if (auto spare = takeSpare(runnerArguments(limits))) {  // none yet, or of other limits: sets them
    std::lock_guard lock(spareMutex_);
    spares_.push_front(*spare);
  }
}

std::optional<Runner::Started> Runner::takeSpare(const std::vector<std::string>& args) {
  if (spareRunners_ == 0) return std::nullopt;
  std::deque<Started> stale;
  std::optional<Started> taken;
  {
    std::lock_guard lock(spareMutex_);
    if (spareArgs_ != args) {
      spareArgs_ = args;
      stale.swap(spares_);
    }
    while (!spares_.empty() && !taken) {
      const Started spare = spares_.front();
      spares_.pop_front();
      if (stillWaiting(spare)) taken = spare;
    }
  }
  sparesWanted_.notify_all();
  for (const Started& spare : stale) discard(spare);
  return taken;
}

void Runner::keepSpares() {
  std::unique_lock lock(spareMutex_);
  while (!stopping_) {
    if (spareArgs_.empty() || spares_.size() >= spareRunners_) {
      sparesWanted_.wait(lock);
      continue;
    }
    const std::vector<std::string> args = spareArgs_;
    lock.unlock();
    Started started;
    const int error = startRunner(program_, args, &started);
    lock.lock();
    if (error != 0) {
      // Runs start their own meanwhile, and report why that fails.
      sparesWanted_.wait_for(lock, bounds::kSpareRetry, [this] { return stopping_; });
      continue;
    }
    if (stopping_ || spareArgs_ != args || spares_.size() >= spareRunners_) {
      lock.unlock();
      discard(started);
      lock.lock();
      continue;
    }
    spares_.push_back(started);
  }
}

bool Runner::acquire(Clock::time_point deadline, const std::function<bool()>& cancelled, bool* cancel) {
  std::unique_lock lock(mutex_);
  while (busy_ >= slots_) {
    if (cancelled && cancelled()) {
      *cancel = true;
      return false;
    }
    if (Clock::now() >= deadline) return false;
    freed_.wait_for(lock, bounds::kPollInterval);
  }
  ++busy_;
  return true;
}

void Runner::release() {
  {
    std::lock_guard lock(mutex_);
    --busy_;
  }
  freed_.notify_one();
}

namespace {

using Code = grpc::StatusCode;

// What a run is held to, and how it answers when it is stopped.
struct RunTerms {
  const std::string name;
  const SandboxLimits& limits;
  const std::function<bool()>& cancelled;
  Clock::time_point deadline;  // the wall-clock limit's end, or the call's deadline when that comes first
  bool callDeadlineFirst = false;

  // When a runner still going is killed.
  Clock::time_point killAt() const { return deadline + bounds::kKillGrace; }
  bool isCancelled() const { return cancelled && cancelled(); }
  // A call cancelled at its deadline (by gRPC, or by the caller whose own copy of it passed) has expired.
  Stop cancelledOrExpired() const {
    return callDeadlineFirst && Clock::now() >= deadline - bounds::kCallDeadlineSkew ? Stop::Deadline
                                                                                      : Stop::Cancelled;
  }
  Error deadlineExceeded() const {
    return Error::local(Code::DEADLINE_EXCEEDED,
                        callDeadlineFirst ? name + " did not finish before the call's deadline"
                                          : name + " ran longer than its limit of " +
                                                std::to_string(limits.wallClock.count()) + " ms");
  }
  Error cancelledByCaller() const { return Error::local(Code::CANCELLED, name + " was cancelled by its caller"); }
  // Why no slot was taken: the call was cancelled first (`cancel`), or the deadline passed.
  Error noSlot(bool cancel) const {
    return cancel && cancelledOrExpired() == Stop::Cancelled ? cancelledByCaller() : deadlineExceeded();
  }
};

// The terms of `run`, from now: its wall-clock limit, or the call's deadline when that comes first.
RunTerms termsOf(const HandlerRun& run, const std::function<bool()>& cancelled) {
  const auto start = Clock::now();
  auto deadline = start + run.limits.wallClock;
  bool callDeadlineFirst = false;
  if (run.deadline) {
    const auto left = *run.deadline - std::chrono::system_clock::now();
    if (left < std::chrono::duration_cast<std::chrono::system_clock::duration>(run.limits.wallClock)) {
      deadline = start + std::chrono::duration_cast<Clock::duration>(left);
      callDeadlineFirst = true;
    }
  }
  return RunTerms{std::string(run.chunkName), run.limits, cancelled, deadline, callDeadlineFirst};
}

// A runner given the run's request: its output, and how writing the request went.
struct GivenRunner {
  pid_t pid = 0;
  Fd output;
  Sent sent = Sent::RunnerGone;
};

// Writes the request to a started runner; its standard input is closed after.
GivenRunner giveRequest(const Started& started, std::string_view request, const RunTerms& terms) {
  Fd input(started.input);
  const Sent sent = sendRequest(input, request, terms.killAt(), terms.cancelled);
  return GivenRunner{started.pid, Fd(started.output), sent};
}

// A runner with the run's request: the spare when there is one and it takes
// the request, else one started for the run.
Result<GivenRunner> runnerWithRequest(std::optional<Started> spare, const std::string& program,
                                      const std::vector<std::string>& args, std::string_view request,
                                      const RunTerms& terms) {
  // A spare that died after it was looked at is replaced by a runner of the run's own.
  if (spare) {
    GivenRunner given = giveRequest(*spare, request, terms);
    if (given.sent != Sent::RunnerGone) return given;
    discard(Started{given.pid, -1, given.output.release()});
  }
  Started started;
  if (const int error = startRunner(program, args, &started); error != 0) {
    if (error == EMFILE || error == ENFILE) {
      errno = error;
      return Error::local(Code::INTERNAL, systemError("cannot open a pipe from the lambda runner"));
    }
    return Error::local(Code::INTERNAL, "cannot start the lambda runner " + program + ": " + std::strerror(error));
  }
  return giveRequest(started, request, terms);
}

// Why the run stops before its output is read, if it does. A runner that has
// gone before it took the whole request shows why by how it ended.
Stop stopWhenSent(Sent sent, const RunTerms& terms) {
  switch (sent) {
    case Sent::Whole:
    case Sent::RunnerGone: return Stop::None;
    case Sent::Deadline: return Stop::Deadline;
    case Sent::Cancelled: return terms.cancelledOrExpired();
  }
  return Stop::None;
}

// What the runner wrote: its result, if any, and why reading stopped (None:
// the runner closed its output).
struct Output {
  std::optional<runner::Frame> result;
  Stop stop = Stop::None;
};

// Takes the whole frames read so far: passes prints on up to the print bound
// and keeps the result. False when anything follows the result.
bool takeFrames(runner::FrameReader& frames, const HandlerRun& run, std::size_t printBound, std::size_t* printed,
                std::optional<runner::Frame>* result) {
  bool wellFormed = true;
  while (auto frame = frames.next()) {
    if (*result) {
      wellFormed = false;  // nothing may follow the result
    } else if (frame->kind == runner::FrameKind::Print) {
      if (*printed + frame->payload.size() <= printBound && run.print) run.print(frame->payload);
      *printed += frame->payload.size();
    } else {
      *result = std::move(frame);
    }
  }
  return wellFormed;
}

// Reads the runner's output until it closes it or has to be stopped (unless
// `stop` says it is already). Frames are bounded by what the runner may send;
// prints by the run's print bound.
Output readOutput(Fd output, const HandlerRun& run, const RunTerms& terms, Stop stop) {
  const SandboxLimits& limits = run.limits;
  const std::size_t printBound = limits.printBytes + printMarker(limits.printBytes).size();
  runner::FrameReader frames(
      std::max({limits.answerBytes, limits.errorTextBytes + 2 * terms.name.size() + 4096, printBound}));
  std::size_t printed = 0;
  Output read{std::nullopt, stop};
  std::vector<char> buffer(64 * 1024);
  const auto killAt = terms.killAt();
  while (read.stop == Stop::None) {
    if (terms.isCancelled()) {
      read.stop = terms.cancelledOrExpired();
      break;
    }
    const auto now = Clock::now();
    if (now >= killAt) {
      read.stop = Stop::Deadline;
      break;
    }
    pollfd ready{output.get(), POLLIN, 0};
    const auto wait = std::chrono::ceil<milliseconds>(std::min<Clock::duration>(bounds::kPollInterval, killAt - now));
    const int events = ::poll(&ready, 1, static_cast<int>(wait.count()));
    if (events < 0 && errno != EINTR) {
      read.stop = Stop::Broken;
      break;
    }
    if (events <= 0) continue;
    const ssize_t count = ::read(output.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      read.stop = Stop::Broken;
      break;
    }
    if (count == 0) break;  // the runner has closed its output: it is ending
    frames.append(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    if (!takeFrames(frames, run, printBound, &printed, &read.result) || frames.broken()) {
      read.stop = Stop::Broken;
      break;
    }
  }
  return read;
}

// How a runner ended.
struct Ended {
  int status = 0;
  rusage used{};
};

// Reaps the runner, so that no runner outlives its call. One that has closed
// its output is ending; it may still be stopped meanwhile (`*stop` set), and
// one that is stopped is killed.
Ended reap(pid_t pid, const RunTerms& terms, Stop* stop) {
  Ended ended;
  bool reaped = false;
  while (*stop == Stop::None) {
    const pid_t done = ::wait4(pid, &ended.status, WNOHANG, &ended.used);
    if (done == pid) {
      reaped = true;
      break;
    }
    if (done < 0 && errno == ECHILD) {  // reaped already (SIGCHLD ignored): gone
      reaped = true;
      break;
    }
    if (terms.isCancelled()) {
      *stop = terms.cancelledOrExpired();
    } else if (Clock::now() >= terms.killAt()) {
      *stop = Stop::Deadline;
    } else {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    while (::wait4(pid, &ended.status, 0, &ended.used) < 0 && errno == EINTR) {
    }
  }
  return ended;
}

// The CPU time a runner used, user and system.
milliseconds cpuTime(const rusage& used) {
  return std::chrono::duration_cast<milliseconds>(
      std::chrono::seconds(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
      std::chrono::microseconds(used.ru_utime.tv_usec + used.ru_stime.tv_usec));
}

// How the runner ended, for the log.
RunnerUsage usageOf(pid_t pid, const Ended& ended) {
  RunnerUsage usage;
  usage.pid = pid;
  usage.cpu = cpuTime(ended.used);
  usage.peakRssKib = ended.used.ru_maxrss;
  usage.end = WIFSIGNALED(ended.status) ? "signal " + std::to_string(WTERMSIG(ended.status))
                                        : "exit " + std::to_string(WEXITSTATUS(ended.status));
  return usage;
}

// Why a runner that gave no result ended.
Error endedWithoutResult(const Ended& ended, const RunTerms& terms) {
  if (WIFSIGNALED(ended.status)) {
    const int signal = WTERMSIG(ended.status);
    if (signal == SIGXCPU || (signal == SIGKILL && cpuTime(ended.used) >= terms.limits.cpu)) {
      return Error::local(Code::DEADLINE_EXCEEDED, terms.name + " used more than its " +
                                                       std::to_string(terms.limits.cpu.count()) + " s of CPU time");
    }
    return Error::local(Code::INTERNAL, terms.name + ": the lambda runner ended by signal " + std::to_string(signal) +
                                            " (" + ::strsignal(signal) + ")");
  }
  return Error::local(Code::INTERNAL, terms.name + ": the lambda runner ended without a result (exit status " +
                                          std::to_string(WEXITSTATUS(ended.status)) + ")");
}

// The run's answer, from what the runner wrote, why reading it stopped and how it ended.
Result<std::optional<std::string>> verdict(Output output, const Ended& ended, const RunTerms& terms) {
  Stop stop = output.stop;
  if (stop == Stop::Cancelled) return terms.cancelledByCaller();
  if (output.result && stop != Stop::Broken) {  // a whole result stands, however the runner ended afterwards
    switch (output.result->kind) {
      case runner::FrameKind::Answer: return std::optional<std::string>(std::move(output.result->payload));
      case runner::FrameKind::NoAnswer: return std::optional<std::string>();
      case runner::FrameKind::Failure:
        if (const auto failure = runner::decodeFailure(output.result->payload)) {
          if (failure->first == Code::DEADLINE_EXCEEDED) return terms.deadlineExceeded();
          return Error::local(failure->first, failure->second);
        }
        break;
      case runner::FrameKind::Print: break;
    }
    stop = Stop::Broken;
  }
  if (stop == Stop::Deadline) return terms.deadlineExceeded();
  if (stop == Stop::Broken) {
    return Error::local(Code::INTERNAL, terms.name + ": the lambda runner's output is malformed");
  }
  return endedWithoutResult(ended, terms);
}

}  // namespace

Result<std::optional<std::string>> Runner::run(const HandlerRun& run, const std::function<bool()>& cancelled,
                                               RunnerUsage* usage) {
  const RunTerms terms = termsOf(run, cancelled);
  if (bool cancel = false; !acquire(terms.deadline, cancelled, &cancel)) return terms.noSlot(cancel);
  struct Slot {
    Runner* runner;
    ~Slot() { runner->release(); }
  } slot{this};

  const std::vector<std::string> args = runnerArguments(run.limits);
  const std::string request = runner::encodeRequest(terms.deadline, run.chunkName, run.script, run.eventJson);
  Result<GivenRunner> given = runnerWithRequest(takeSpare(args), program_, args, request, terms);
  if (!given) return given.error();
  const pid_t pid = given->pid;
  Output output = readOutput(std::move(given->output), run, terms, stopWhenSent(given->sent, terms));
  const Ended ended = reap(pid, terms, &output.stop);  // before answering: no runner outlives its call
  if (usage != nullptr) *usage = usageOf(pid, ended);
  return verdict(std::move(output), ended, terms);
}

}  // namespace corvane::devlambda
