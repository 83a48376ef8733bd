#pragma once

#include <grpcpp/server.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "logging/logger.h"
#include "settings/settings.h"

// What the development peers (corvane-dev-store, corvane-dev-lambda) share:
// the command line, the listener and the wait for a stop signal.
namespace corvane::devpeer {

// Environment variables named like the key with a prefix: with prefix
// "CORVANE_DEV_STORE_", the key "port" reads CORVANE_DEV_STORE_PORT.
settings::Environment prefixedEnvironment(std::string prefix);

// Reads the command line into `settings`. Gives the exit status when the
// process should end now: 0 after printing the usage for -h/--help, 1 after
// reporting a refused command line (positional arguments are refused too).
std::optional<int> readCommandLine(const std::vector<std::string>& args, settings::Settings& settings,
                                   std::string_view command, std::string_view description,
                                   std::string_view environmentPrefix);

// A development peer's whole main(): blocks the stop signals (before any
// thread starts), declares the flags, reads the command line and the
// prefixed environment, and gives `run`'s exit status, or that of
// readCommandLine when the process should end at once.
struct Command {
  std::string_view name;
  std::string_view description;
  std::string_view environmentPrefix;
  std::function<void(settings::Settings&)> declareFlags;
  std::function<int(const settings::Settings&)> run;
};
int runCommand(int argc, char** argv, const Command& command);

// Writes "<command>: <message>" and a newline to standard error.
void reportFailure(std::string_view command, std::string_view message);

// A gRPC server over cleartext HTTP/2 on 127.0.0.1 at `port` (0: a port the
// system picks), started. Prints "listening on 127.0.0.1:<port>" as the first
// line of standard output and logs "Listening" with the field "address".
struct Listener {
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};
Result<Listener> listen(const std::vector<grpc::Service*>& services, std::uint16_t port,
                        const logging::FieldLogger& log);

// Serves until SIGINT or SIGTERM, then stops the server; gives the exit
// status: 0, or 1 after reporting why the server could not be started.
int serveUntilStopped(Result<Listener> listener, std::string_view command, const logging::FieldLogger& log);

}  // namespace corvane::devpeer
