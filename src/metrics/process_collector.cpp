/*
 * Builds the process_* metrics afresh on each Collect() from /proc, sysconf and getrlimit. Small
 * readers return an empty optional when their source cannot be read, and Collect() then leaves out
 * the metrics that depend on it instead of reporting zero. The start time needs two sources, the
 * process's ticks after boot and the boot time.
 */
#include "metrics/process_collector.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace corvane::metrics {
namespace {

// CPU time is already in seconds; ticks and pages stay as the kernel counts them until Collect()
// converts them.
struct ProcStat {
  double cpuSeconds = 0;
  double threads = 0;
  double startTicks = 0;  // clock ticks after boot
  double virtualBytes = 0;
  double residentPages = 0;
};

// /proc/self/stat: the fields after the command name, which is in
// parentheses and may itself hold spaces and parentheses.
std::optional<ProcStat> readStat() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The last ')' ends the name even if the name contains one: in "7 (a) b) S 1" the fields start
  // at S.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it.
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // f[0] is the state, field 3 of the line, so field n is f[n - 3]: utime
  // (14), stime (15), num_threads (20), starttime (22), vsize (23), rss (24).
  if (f.size() < 22) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcStat stat;
  // With 100 ticks a second, 250 user and 50 system ticks give 3 seconds.
  stat.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  stat.threads = std::stod(f[17]);
  stat.startTicks = std::stod(f[19]);
  stat.virtualBytes = std::stod(f[20]);
  stat.residentPages = std::stod(f[21]);
  return stat;
}

// The boot time from /proc/stat, in seconds since the epoch.
std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 tests only the start of the line; the number follows the six
    // characters of "btime ".
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

// Counts the entries of /proc/self/fd, one per open descriptor; the iterator leaves out "." and
// "..".
std::optional<double> openDescriptors() {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/self/fd", error);
  if (error) return std::nullopt;
  double count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    ++count;
  }
  return count;
}

// A family with a single sample without labels. Counter and gauge values live in separate members,
// so the value must go to the one that matches the type; anything but Counter is stored as a
// gauge.
prometheus::MetricFamily one(const std::string& name, const std::string& help, prometheus::MetricType type,
                             double value) {
  prometheus::MetricFamily family{name, help, type, {}};
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  if (const auto stat = readStat()) {
    const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
    families.push_back(one("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
                           MetricType::Counter, stat->cpuSeconds));
    families.push_back(one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                           stat->residentPages * pageSize));
    families.push_back(one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                           stat->virtualBytes));
    families.push_back(one("process_threads", "Number of OS threads in the process.", MetricType::Gauge,
                           stat->threads));
    // Nested because it needs startTicks as well: booted at 1000 and started 5000 ticks later, at
    // 100 ticks a second, the process began at 1050.
    if (const auto boot = bootTime()) {
      const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      families.push_back(one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                             MetricType::Gauge, *boot + stat->startTicks / ticks));
    }
  }
  if (const auto open = openDescriptors()) {
    families.push_back(one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *open));
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // rlim_cur is the soft limit, the one at which opening another descriptor fails.
    families.push_back(one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                           static_cast<double>(limit.rlim_cur)));
  }
  return families;
}

}  // namespace corvane::metrics
