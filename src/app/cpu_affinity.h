#pragma once

// `cpu-affinity` (CPU_AFFINITY): the CPUs the server's threads run on.
//
// Unset or empty, the server's threads run wherever the system puts them,
// on every CPU the process was started with. Given, every thread of the
// process, those running and those started later, stays on the CPUs listed.
// On one CPU, the threads that hand a call on to one another (gRPC's, which
// take turns at polling after every event, and the front's) do so without
// waking another CPU: on a 2-CPU virtual machine a replica on one CPU spent
// 0.6 to 0.8 times the CPU per call and served 1.1 to 1.3 times the calls
// per second (bench/replica_cost_bench), at the price of one CPU's worth of
// work per replica at most. Run one replica per CPU then.

#include <sched.h>

#include <string_view>

#include "errors/error.h"

namespace corvane::app {

// A list of CPU numbers and ranges as the kernel and taskset write them:
// "0", "0,2", "1-3", "0-1,4". Every number below CPU_SETSIZE.
Result<cpu_set_t> parseCpuList(std::string_view text);

// Keeps every thread of this process, and those it starts later, on `cpus`.
// Fails when the system refuses (none of the CPUs is one the process may use).
Status keepThreadsOn(const cpu_set_t& cpus);

}  // namespace corvane::app
