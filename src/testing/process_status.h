#pragma once

// What /proc says of a running process: the figures the bounds of the
// server are measured by.

#include <sys/types.h>

#include <optional>
#include <string>

namespace corvane::testing {

// A field of /proc/PID/status in its unit (kB for memory), none when the
// process or the field does not exist. Fields: "VmRSS" (resident memory now),
// "VmHWM" (its peak), "Threads".
std::optional<long> processStatus(pid_t pid, const std::string& field);

// Open file descriptors of the process (entries of /proc/PID/fd).
std::optional<long> openDescriptors(pid_t pid);

}  // namespace corvane::testing
