/*
 * Reads figures about a process from Linux's /proc, giving none when they cannot be had.
 */
#include "testing/process_status.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::testing {

std::optional<long> processStatus(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon makes the whole field name match, not just its beginning.
    if (line.rfind(field + ":", 0) != 0) continue;
    // Extraction skips the blanks and stops before the unit: "VmRSS:  1234 kB" gives 1234.
    std::istringstream value(line.substr(field.size() + 1));
    long number = 0;
    if (value >> number) return number;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<long> openDescriptors(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return std::nullopt;
  long count = 0;
  // For the calling process itself, the descriptor that lists the folder is counted too.
  for ([[maybe_unused]] const auto& entry : entries) ++count;
  return count;
}

}  // namespace corvane::testing
