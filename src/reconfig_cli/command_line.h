#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "reconfig_cli/rate_ramp.h"
#include "reconfig_cli/stop_rules.h"
#include "settings/settings.h"

namespace corvane::reconfigcli {

inline constexpr const char* kCommandName = "corvane-reconfig";

enum class Command { Noop, Reconfigure, Watch, Preview, Rollout };

// Exit statuses of preview and rollout (noop and reconfigure give the call's
// gRPC status code instead).
inline constexpr int kExitNoChange = 0;      // preview: nothing would change; rollout: every device succeeded
inline constexpr int kExitWouldChange = 1;   // preview (and rollout --preview): something would change
inline constexpr int kExitRefused = 2;       // the command line was refused
inline constexpr int kExitFailed = 3;        // a device (or the run itself) failed
inline constexpr int kExitNotApplied = 4;    // rollout --confirm: none failed, but some did not apply their configuration
inline constexpr int kExitHalted = 5;        // rollout: a stop rule (--canary, --max-failures) stopped it
inline constexpr int kExitInterrupted = 130;  // rollout stopped by SIGINT or SIGTERM

// What a command line asks for, with the defaults filled in.
struct Invocation {
  Command command = Command::Noop;
  std::string deviceId{};                 // reconfigure, watch, preview
  std::vector<std::string> deviceIds{};   // rollout: the ids given as arguments
  std::optional<std::string> from{};      // rollout: a file of ids, "-" for standard input
  std::string server{};                   // the gRPC target, "host:port"
  std::optional<std::string> redisUrl{};  // watch: given, or found in the environment
  std::chrono::seconds timeout{60};       // noop, reconfigure, preview, each device of a rollout
  unsigned count = 0;                     // watch: messages to print; 0 for no end
  unsigned concurrency = 8;               // rollout: devices at once
  unsigned rate = 0;                      // rollout: devices started per second; 0 for no limit
  std::optional<std::string> failedFile{};  // rollout: where the ids that failed go
  bool json = false;                      // preview, rollout: results as JSON lines
  bool preview = false;                   // rollout: preview every device instead
  std::chrono::seconds confirm{0};        // rollout: how long to confirm each reconfigured device; 0 for not at all
  std::optional<RateRamp> ramp{};         // rollout: --ramp-start, --ramp-factor, --ramp-every, up to --rate
  StopRules stopRules{};                  // rollout: --canary, --max-failures, --min-finished
};

struct CommandLineResult {
  std::optional<Invocation> invocation;  // none for -h/--help and for a refused command line
  bool help = false;
  std::string error{};  // why the command line was refused
};

// Reads the arguments after the program's name. Flags take the forms of the
// other Corvane commands ("--name value", "--name=value"; "--" ends them) and
// may come before or after the command; only the command line sets them.
// `environment` gives the defaults: the port of --server (PORT) and the Redis
// URL.
CommandLineResult readCommandLine(const std::vector<std::string>& args, const settings::Environment& environment);

// The text -h/--help prints; a refused command line is followed by it too.
std::string usage();

}  // namespace corvane::reconfigcli
