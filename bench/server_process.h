#pragma once

// The built server (the release binary) as a child process of a benchmark,
// and what /proc says of its memory.

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane::bench {

// A /proc/<pid>/status field in KiB ("VmRSS", "VmHWM"); 0 when missing.
long statusKiB(pid_t pid, const std::string& field);

// The server on a port the system picks, with its log in a file of its own
// (so that a full pipe never stalls it), stopped with SIGINT when destroyed
// (and killed when it has not stopped 10 seconds later). `extraEnv` adds
// NAME=value entries to its environment (LD_PRELOAD=... to run it with
// another allocator).
class Server {
 public:
  // The binary built with the benchmarks.
  static std::string builtBinary();

  // `binary` (empty: builtBinary()) with the peers' and Redis's addresses in
  // its environment, and `extraEnv` ("NAME=value") besides.
  Server(const std::string& storeUrl, const std::string& lambdaUrl, const std::string& redisUrl,
         const std::vector<std::string>& extraEnv = {}, const std::string& binary = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port from the server's listening line; 0 when it did not start in
  // time (its log is then printed on standard error).
  int waitForPort() const;
  pid_t pid() const { return pid_; }
  // What the server has logged so far.
  std::string log() const;

 private:
  std::string log_;
  pid_t pid_ = -1;
};

}  // namespace corvane::bench
