#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Every bound of a lambda run, each with the reason for its number. The
// defaults of SandboxLimits (lua_sandbox.h) come from here; the command line
// sets the memory, instruction and wall-clock figures, and tests set smaller
// ones through SandboxLimits.
namespace corvane::devlambda::bounds {

// Memory the interpreter may hold (every allocation of the Lua state is
// counted): a device configuration decoded into Lua tables takes a few MiB at
// most, so 64 MiB leaves a script room to build its answer several times over.
inline constexpr std::size_t kMemoryBytes = 64u * 1024u * 1024u;

// Lua VM instructions per run: 100 million take about a second of an
// ordinary core, far beyond what editing a configuration needs.
inline constexpr std::uint64_t kInstructions = 100'000'000;

// Wall-clock time of one run: the caller reconfigures a device while it
// waits, and ten seconds is long for a lambda yet short for that caller.
inline constexpr std::chrono::milliseconds kWallClock{10'000};

// CPU time of the runner process (RLIMIT_CPU), on top of the wall-clock
// limit: the runner has one thread, so it cannot use more CPU than wall-clock
// time, and the service kills it at the deadline. The CPU limit is the
// backstop that ends a runner on its own should the service not (the service
// died or stalled); one second more than the wall clock keeps it from
// racing the service's own kill in the ordinary case.
inline constexpr std::chrono::seconds kCpuOverWallClock{1};
inline constexpr std::chrono::seconds kCpu =
    std::chrono::ceil<std::chrono::seconds>(kWallClock) + kCpuOverWallClock;

// Address space of the runner process (RLIMIT_AS): twice the interpreter's
// budget (the event's parsed JSON beside its Lua copy, the answer's JSON tree
// and message beside the Lua tables it came from) plus 512 MiB for the
// program, its shared libraries, its stack and the allocator's slack. It is
// the backstop for memory the interpreter's allocator does not count.
inline constexpr std::size_t kAddressSpaceBaseBytes = 512u * 1024u * 1024u;
inline constexpr std::size_t kAddressSpacePerMemoryByte = 2;

// The answer's device-form JSON: the server's Lambda client takes gRPC's
// default of at most 4 MiB per message, so a larger answer could never reach
// it; 4 KiB are left for the rest of the response.
inline constexpr std::size_t kAnswerBytes = 4u * 1024u * 1024u - 4u * 1024u;

// Log that print may cause in one run: 64 KiB is plenty to debug a lambda,
// and a lambda that prints in a loop cannot flood the log. Every line counts
// its text plus kPrintLineCost bytes for the log line's own fields (time,
// level, message, component, lambda), so empty lines are not free.
inline constexpr std::size_t kPrintBytes = 64u * 1024u;
inline constexpr std::size_t kPrintLineCost = 64;

// Text of a script's error (message and traceback, or the answer's faulty
// path), cut beyond this so that an error cannot carry a huge string into
// the log and the response. The message travels in the call's grpc-message
// trailer, percent-encoded (up to three bytes for every byte that is not
// printable ASCII: the traceback's newlines and tabs), and gRPC clients
// refuse metadata over 8 KiB by default: 2 KiB, tripled, with the message's
// own words, stays below that, and holds a useful message and traceback.
inline constexpr std::size_t kErrorTextBytes = 2u * 1024u;

// Runner processes at once: each may hold its memory budget and use a core,
// and a development machine serves a handful of devices; further runs wait
// for a free slot (until their deadline).
inline constexpr int kConcurrentRuns = 8;

// Runner processes started ahead of the runs that take them, each waiting
// with its limits in place (a few MiB of memory, no CPU): a burst of runs at
// once finds that many without waiting for a process to start, and the
// starting thread replaces each within a few milliseconds. Half the runs
// allowed at once is enough for a development machine's steady pace.
inline constexpr int kSpareRunners = 4;

// How long the service waits before it tries again to start spare runners
// after one failed to start (the program is missing, say): runs still
// start their own meanwhile and report the failure.
inline constexpr std::chrono::milliseconds kSpareRetry{1000};

// Nesting of the event's JSON decoded into Lua, and of the answer's tables
// read as a configuration: the device form nests fewer than ten levels, and
// both conversions recurse on the C stack.
inline constexpr int kMaxEventDepth = 200;
inline constexpr int kMaxAnswerDepth = 64;

// How often the service looks whether the call was cancelled while a runner
// works: a cancelled call frees its runner within this time.
inline constexpr std::chrono::milliseconds kPollInterval{50};

// How long past the deadline the service waits before killing a runner, so
// that a runner whose interpreter notices the deadline itself can report it.
inline constexpr std::chrono::milliseconds kKillGrace{100};

// A caller gives up at its own deadline, which passes earlier than the
// service's copy of it by the time the request took to arrive; a
// cancellation this close to the call's deadline is that deadline. On one
// machine a request arrives well within a second, even under load.
inline constexpr std::chrono::milliseconds kCallDeadlineSkew{1000};

}  // namespace corvane::devlambda::bounds
