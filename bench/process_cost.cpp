/*
 * Reads a process's costs from /proc: CPU time in one call, context switches as the difference
 * between two maps keyed by thread id. The tally's first look becomes its baseline, later looks
 * overwrite only the threads they find, and the sum is taken from the maps alone.
 */
#include "process_cost.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::bench {

// Fields 14 and 15 of /proc/PID/stat, counted after the command name's
// closing parenthesis (the name may hold spaces).
std::optional<double> processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  // A file that could not be opened leaves the text empty and ends here.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state (3), ppid (4), ... utime (14), stime (15).
  for (int index = 3; index < 14; ++index) fields >> field;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  // Clock ticks to seconds: at 100 ticks a second, 250 + 50 ticks give 3.0.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

namespace {

// None when the thread has ended.
std::optional<long> switchesOf(const std::filesystem::path& status) {
  std::ifstream in(status);
  if (!in) return std::nullopt;
  std::string line;
  long total = 0;
  int fields = 0;
  while (std::getline(in, line)) {
    for (const char* field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      // Matches only at the start of the line, so the nonvoluntary line is not counted as
      // voluntary too.
      if (line.rfind(field, 0) == 0) {
        total += std::stol(line.substr(std::string(field).size()));
        ++fields;
      }
    }
  }
  if (fields != 2) return std::nullopt;
  return total;
}

}  // namespace

SwitchTally::SwitchTally(pid_t pid) : pid_(pid) {
  look();
  first_ = last_;
}

void SwitchTally::look() {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
    const pid_t tid = std::stoi(task.path().filename().string());
    if (const auto switches = switchesOf(task.path() / "status")) last_[tid] = *switches;
  }
}

long SwitchTally::switches() const {
  long total = 0;
  for (const auto& [tid, count] : last_) {
    const auto first = first_.find(tid);
    // A thread first seen after the start counts from zero: 200 then 260 adds 60, a new thread at
    // 50 adds 50.
    total += count - (first == first_.end() ? 0 : first->second);
  }
  return total;
}

}  // namespace corvane::bench
