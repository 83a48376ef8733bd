#include "process_cost.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::bench {

namespace {

// utime + stime in seconds: fields 14 and 15 of /proc/PID/stat, counted after
// the command name's closing parenthesis (the name may hold spaces).
std::optional<double> cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state (3), ppid (4), ... utime (14), stime (15).
  for (int index = 3; index < 14; ++index) fields >> field;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long switchesOf(const std::filesystem::path& status) {
  std::ifstream in(status);
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    for (const char* field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      if (line.rfind(field, 0) == 0) total += std::stol(line.substr(std::string(field).size()));
    }
  }
  return total;
}

}  // namespace

std::optional<ProcessCost> processCost(pid_t pid) {
  const auto cpu = cpuSeconds(pid);
  if (!cpu) return std::nullopt;
  ProcessCost cost;
  cost.cpuSeconds = *cpu;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    cost.contextSwitches += switchesOf(task.path() / "status");
  }
  return cost;
}

}  // namespace corvane::bench
