#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dev_lambda/bounds.h"
#include "errors/error.h"

// Runs a reconfiguration lambda's Lua 5.4 script in a sandbox.
//
// The handler contract
// --------------------
// The script is run once as a chunk and must leave a global function
//
//     function handler(event) ... end
//
// which is then called with the event decoded from JSON into Lua values:
//
//     event.deviceId   the device's id (a string)
//     event.config     the device's configuration in its device form: a table
//                      with the JSON member names (agentId, serviceInstances,
//                      endpoints, ...); JSON objects become tables with string
//                      keys, arrays become sequences (1..n), numbers become
//                      integers when they have no fraction, absent optional
//                      fields are nil.
//
// The handler answers with
//   - nil (or nothing): the configuration is left as it is (empty answer);
//   - a table: the whole new configuration, usually event.config edited in
//     place. It is read against the device-form schema: members are the
//     fields' JSON names or schema names ("dashboardUrl" or "dashboard_url");
//     members the schema does not define are ignored; a table in a list field
//     must be a sequence, and an empty table is an empty list there, an empty
//     object (map or message) everywhere else; integer fields take integers
//     (or floats without fraction); tables must be plain (metatables are not
//     consulted). The table becomes a JSON value, read into the device
//     configuration by the device_json reader (src/device_json: one rule set
//     for field names, oneofs and time stamps wherever the configuration's
//     JSON is read), and the answer is that configuration as the device_json
//     writer writes it.
//   - anything else is an error.
//
// Failures, as the status code of the lambda call:
//   INVALID_ARGUMENT    the event is not a JSON object; the script does not
//                       compile, raises an error (message and traceback), has
//                       no handler, or answers with something that is not a
//                       device configuration (the offending path is named).
//   RESOURCE_EXHAUSTED  the memory or instruction budget ran out, or the
//                       answer's JSON would be larger than its bound.
//   DEADLINE_EXCEEDED   the wall-clock limit or the call's deadline passed.
// A script's error text (and a faulty answer's path) is cut at
// SandboxLimits::errorTextBytes, with a marker saying so.
//
// The sandbox
// -----------
// Every run has a fresh interpreter with only: the base library without
// dofile and loadfile, and with load restricted to text chunks (a binary
// chunk is refused whatever mode is asked for); string, table, math and utf8;
// os with only os.time, os.clock and os.date. There is no io, no debug, no
// package, no coroutine. setmetatable refuses metatables with a __gc field
// (the interpreter runs finalizers with hooks off, beyond every limit).
// print writes to the runner's log, at most SandboxLimits::printBytes per run
// (each line counting its text and bounds::kPrintLineCost); the line that
// reaches the bound is cut and marked, later ones are dropped. require gives
// the embedded "inspect" module and the libraries above by name ("string",
// ...); every other name, "redis" included (it needs sockets), is refused.
// Limits per run: memory (every allocation of the interpreter counted), Lua
// instructions (counted in steps of kInstructionStep by a count hook), and a
// wall-clock deadline, checked at the same steps; the answer's JSON is
// counted while it is built and stops at SandboxLimits::answerBytes.
//
// runHandler runs all this in the calling process, where a long call into a
// C function (one huge string.rep or pattern match) cannot be interrupted
// before it returns. The service therefore runs every handler in a runner
// process of its own (runner_process.h), which it kills at the deadline and
// which the system stops at its CPU and address-space limits.
namespace corvane::devlambda {

// The bounds of one run; see bounds.h for the reasons of the defaults.
struct SandboxLimits {
  std::size_t memoryBytes = bounds::kMemoryBytes;
  std::uint64_t instructions = bounds::kInstructions;
  std::chrono::milliseconds wallClock = bounds::kWallClock;
  // CPU time of the runner process (not used by runHandler itself).
  std::chrono::seconds cpu = bounds::kCpu;
  // The answer's device-form JSON.
  std::size_t answerBytes = bounds::kAnswerBytes;
  // Log that print may cause in one run.
  std::size_t printBytes = bounds::kPrintBytes;
  // A script's error text.
  std::size_t errorTextBytes = bounds::kErrorTextBytes;
};

// The instruction budget is checked every this many instructions.
inline constexpr int kInstructionStep = 1000;

struct HandlerRun {
  std::string_view script;
  std::string_view chunkName;  // shown in error messages ("lambda <id>")
  std::string_view eventJson;
  SandboxLimits limits;
  // The latest moment the run may go on (the call's deadline); the wall-clock limit may end it earlier.
  std::optional<std::chrono::system_clock::time_point> deadline;
  // Receives each line the script prints.
  std::function<void(std::string_view)> print;
};

// The answer as device-form JSON, or none when the handler answered nil.
Result<std::optional<std::string>> runHandler(const HandlerRun& run);

}  // namespace corvane::devlambda
