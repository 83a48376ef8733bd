/*
 * Parses a CPU list into a mask and applies such a mask to the threads of the running process. The
 * two steps are separate, so a malformed list is refused before any thread is moved.
 */
#include "app/cpu_affinity.h"

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace corvane::app {
namespace {

// A CPU number: decimal digits only, below CPU_SETSIZE.
bool cpuNumber(std::string_view text, int& cpu) {
  // Four characters are enough for the numbers below CPU_SETSIZE, which is 1024 in glibc.
  // from_chars accepts a leading minus, so the second half of "1--3" is read as -3 and falls to
  // the check for cpu >= 0.
  if (text.empty() || text.size() > 4) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cpu);
  return ec == std::errc() && end == text.data() + text.size() && cpu >= 0 && cpu < CPU_SETSIZE;
}

Error malformed(std::string_view text, const std::string& why) {
  return Error::local("\"" + std::string(text) + "\" is not a list of CPUs such as 0 or 0,2 or 1-3: " + why);
}

}  // namespace

Result<cpu_set_t> parseCpuList(std::string_view text) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Without a comma, `comma` is npos and the item is the whole rest. "0,2-3" gives the items "0"
    // and "2-3", hence CPUs 0, 2 and 3; a trailing comma leaves an empty item, which is refused.
    const std::string_view item = rest.substr(0, comma);
    const std::size_t dash = item.find('-');
    int first = 0;
    int last = 0;
    if (!cpuNumber(item.substr(0, dash), first) ||
        (dash != std::string_view::npos && !cpuNumber(item.substr(dash + 1), last))) {
      return malformed(text, "each item is a CPU number below " + std::to_string(CPU_SETSIZE) + " or a range of two");
    }
    if (dash == std::string_view::npos) last = first;
    if (last < first) return malformed(text, "a range ends below its start");
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &cpus);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return cpus;
}

Status keepThreadsOn(const cpu_set_t& cpus) {
  // Threads started later inherit the mask of the thread that starts them;
  // those already running are moved one by one.
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return Error::local(std::string("/proc/self/task: ") + std::strerror(errno));
  Status status;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    // The entries are named after thread ids, and sched_setaffinity given such an id moves that
    // one thread.
    const pid_t thread = static_cast<pid_t>(std::atoi(entry->d_name));
    if (::sched_setaffinity(thread, sizeof cpus, &cpus) == 0) continue;
    // Saved at once, because building the message may change errno.
    const int error = errno;
    if (error == ESRCH) continue;  // the thread has ended
    status = Error::local(error == EINVAL ? std::string("none of the CPUs listed is one this process may run on")
                                          : std::string("sched_setaffinity: ") + std::strerror(error));
    // Threads moved before the failure stay on the new CPUs.
    break;
  }
  ::closedir(tasks);
  return status;
}

}  // namespace corvane::app
