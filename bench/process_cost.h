#pragma once

// What another process has cost so far, read from /proc.

#include <sys/types.h>

#include <optional>

namespace corvane::bench {

struct ProcessCost {
  double cpuSeconds = 0;        // utime + stime of /proc/PID/stat: every thread, the ended ones too
  long contextSwitches = 0;     // voluntary + nonvoluntary, summed over /proc/PID/task/*
};

// None when the process does not exist.
std::optional<ProcessCost> processCost(pid_t pid);

}  // namespace corvane::bench
