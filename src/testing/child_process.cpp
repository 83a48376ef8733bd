/*
 * Starts a program with its output wired to two pipes and gathers what it writes until it ends.
 * The constructor spawns the child and keeps the read ends; pump is the only reader, moving bytes
 * into out_ and err_, and the waiting calls are loops around it that watch a deadline. Output is
 * therefore collected only while a caller waits. reaped_ records that the pid has been collected,
 * after which it must not be signalled again.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace corvane::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the started program; the dup2 actions below make copies
  // without that flag, so only descriptors 1 and 2 survive the exec.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argStrings, so that vector must not grow or go away before the spawn. The
  // same holds for envp and envStrings.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> fullEnv;
  for (const char* name : {"PATH", "HOME", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) fullEnv[name] = value;
  }
  // Applied after the inherited names, so a caller's entry wins: PATH in env replaces the PATH of
  // this process.
  for (const auto& [k, v] : env) fullEnv[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : fullEnv) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next, because read reports the end of a pipe only when no
  // write end is left open.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // posix_spawnp returns its error number. The destructor does not run when a constructor throws,
  // so the read ends are closed by hand here.
  if (rc != 0) {
    ::close(outFd_);
    ::close(errFd_);
    throw std::runtime_error("cannot start " + program);
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// Text already in err_ stays readable. From here on pump polls standard output alone.
void ChildProcess::closeStderr() {
  if (errFd_ < 0) return;
  ::close(errFd_);
  errFd_ = -1;
}

bool ChildProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  nfds_t n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return false;
  const int ready = ::poll(fds, n, static_cast<int>(timeout.count()));
  // A timeout or an interrupted poll is not the end of the output, so callers go on and check
  // their own deadline.
  if (ready <= 0) return true;
  for (nfds_t i = 0; i < n; ++i) {
    // A hang-up without data also sets revents; the read then gives 0 and the descriptor is closed
    // below.
    if (fds[i].revents == 0) continue;
    char buffer[65536];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    const bool isOut = fds[i].fd == outFd_;
    if (got > 0) {
      (isOut ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool ChildProcess::waitFor(const std::string& stream, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stream.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits in slices of at most 100 ms. When both pipes are closed no more text can come, so what
    // is already kept decides.
    if (!pump(std::min(left, std::chrono::milliseconds(100)))) return stream.find(text) != std::string::npos;
  }
  return true;
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(err_, text, timeout);
}

bool ChildProcess::waitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(out_, text, timeout);
}

void ChildProcess::sendSignal(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reading while the child runs keeps it from blocking on a full pipe.
  while (std::chrono::steady_clock::now() < deadline && pump(std::chrono::milliseconds(100))) {
  }
  int status = 0;
  pid_t done = 0;
  // Closed outputs do not mean that the child has exited, so its state is asked for every 10 ms
  // until the same deadline.
  while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    ::usleep(10000);
  }
  if (done == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // Once reaped, the pid may be given to another process; the flag stops sendSignal and the
  // destructor from hitting it.
  reaped_ = true;
  // Output written just before the end may still be in the pipes.
  while (pump(std::chrono::milliseconds(10))) {
  }
  ProcessResult result;
  result.out = out_;
  result.err = err_;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  ChildProcess child(program, args, env);
  return child.wait(timeout);
}

}  // namespace corvane::testing
