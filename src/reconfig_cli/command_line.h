#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace corvane::reconfigcli {

inline constexpr const char* kCommandName = "corvane-reconfig";

enum class Command { Noop, Reconfigure, Watch };

// What a command line asks for, with the defaults filled in.
struct Invocation {
  Command command = Command::Noop;
  std::string deviceId{};                 // reconfigure, watch
  std::string server{};                   // the gRPC target, "host:port"
  std::optional<std::string> redisUrl{};  // watch: given, or found in the environment
  std::chrono::seconds timeout{60};       // noop, reconfigure
  unsigned count = 0;                     // watch: messages to print; 0 for no end
};

struct CommandLineResult {
  std::optional<Invocation> invocation;  // none for -h/--help and for a refused command line
  bool help = false;
  std::string error{};  // why the command line was refused
};

// Reads the arguments after the program's name. Flags take the forms of the
// other Corvane commands ("--name value", "--name=value"; "--" ends them) and
// may come before or after the command; only the command line sets them.
// `environment` gives the defaults: the port of --server (PORT) and the
// Redis URL.
CommandLineResult readCommandLine(const std::vector<std::string>& args, const settings::Environment& environment);

// The text -h/--help prints; a refused command line is followed by it too.
std::string usage();

}  // namespace corvane::reconfigcli
