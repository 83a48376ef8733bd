#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// How a child process ended and everything it wrote.
struct ProcessResult {
  std::optional<int> exitCode;  // when it exited
  std::optional<int> signal;    // when a signal ended it
  std::string out;
  std::string err;
};

// A program run by a test, with its standard output and error captured.
// The environment is exactly `env` (nothing inherited but PATH and HOME).
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();  // kills the child if it still runs

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard error holds `text` (true) or the time is up or the
  // child has closed its output (false).
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  bool waitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  std::string stderrSoFar() const { return err_; }
  std::string stdoutSoFar() const { return out_; }

  void sendSignal(int signal);

  // Stops reading the child's standard error and closes it, as a log
  // collector that goes away does: the child's next write to it fails.
  void closeStderr();

  // Waits for the child to end (killing it after `timeout`) and gives the result.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  // Reads what is available; false when both outputs are closed.
  bool pump(std::chrono::milliseconds timeout);
  bool waitFor(const std::string& stream, const std::string& text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
};

// Runs a program to its end.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace corvane::testing
