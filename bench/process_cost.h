#pragma once

// What another process has cost so far, read from /proc.

#include <sys/types.h>

#include <map>
#include <optional>

namespace corvane::bench {

// utime + stime of /proc/PID/stat in seconds: every thread, the ended ones
// too. None when the process does not exist.
std::optional<double> processCpuSeconds(pid_t pid);

// The context switches (voluntary and not) of a process's threads since the
// tally began. The kernel counts them per thread, and a thread that ends
// takes its count with it, so the tally reads /proc/PID/task/* whenever
// asked (look() every few milliseconds while threads come and go) and keeps
// what each thread had done when last seen: a thread that ended between two
// looks loses only what it did after the last one.
class SwitchTally {
 public:
  explicit SwitchTally(pid_t pid);
  void look();
  long switches() const;  // since the tally began, as of the last look

 private:
  pid_t pid_;
  std::map<pid_t, long> first_;  // threads alive at the start: their count then
  std::map<pid_t, long> last_;   // every thread seen: its count when last seen
};

}  // namespace corvane::bench
