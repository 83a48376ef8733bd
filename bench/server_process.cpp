/*
 * Starts a server binary as a child process, sends its standard error to a log file and finds the
 * listening port by polling that file. The constructor spawns the child without waiting for it, so
 * a caller needs a non-zero result from waitForPort before it connects. The log path and the pid
 * are the state the methods share. A pid of -1 marks a failed spawn: waitForPort then gives up at
 * once, and the destructor just removes the log.
 */
#include "server_process.h"

#include "testing/process_status.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace corvane::bench {

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A log file name no other server of this process uses.
std::string newLogPath() {
  // The counter tells apart servers of one process and the pid tells apart processes: process 4321
  // gets names ending in 4321-0.log, then 4321-1.log.
  static std::atomic<int> servers{0};
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp ? tmp : "/tmp") + "/corvane-bench-server-" + std::to_string(::getpid()) + "-" +
         std::to_string(servers.fetch_add(1)) + ".log";
}

}  // namespace

long statusKiB(pid_t pid, const std::string& field) { return testing::processStatus(pid, field).value_or(0); }

std::string Server::builtBinary() { return SERVER_BINARY; }

Server::Server(const std::string& storeUrl, const std::string& lambdaUrl, const std::string& redisUrl,
               const std::vector<std::string>& extraEnv, const std::string& binary)
    : log_(newLogPath()) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = {"STORE_URL=" + storeUrl, "LAMBDA_URL=" + lambdaUrl, "REDIS_URL=" + redisUrl};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // The pointers lead into the strings of `env`, so `env` must not grow or change from here until
  // the spawn. The child gets these entries alone and inherits nothing; a variable such as PATH
  // has to come in through `extraEnv`.
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = binary.empty() ? builtBinary() : binary, port = "--port", zero = "0";
  char* argv[] = {program.data(), port.data(), zero.data(), nullptr};
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Server::~Server() {
  if (pid_ > 0) {
    ::kill(pid_, SIGINT);
    const auto end = Clock::now() + std::chrono::seconds(10);
    // waitpid gives 0 while the child still runs. Its pid (now reaped) or -1 ends the loop.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() >= end) {
        std::fprintf(stderr, "the server did not stop within 10 s of SIGINT; killing it\n");
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::remove(log_.c_str());
}

int Server::waitForPort() const {
  const auto end = Clock::now() + std::chrono::seconds(60);
  std::smatch match;
  while (pid_ > 0 && Clock::now() < end) {
    const std::string text = readFile(log_);
    if (text.find("Corvane Device Reconfig Server started") != std::string::npos &&
        std::regex_search(text, match, std::regex("Listening for gRPC via http2 on port (\\d+)"))) {
      return std::stoi(match[1]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "the server did not start:\n%s\n", readFile(log_).c_str());
  return 0;
}

std::string Server::log() const { return readFile(log_); }

}  // namespace corvane::bench
