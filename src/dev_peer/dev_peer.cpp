/*
 * Carries a gRPC process from its command line to its exit status. runCommand builds the settings
 * on a prefixed environment, lets the command declare its flags, parses the arguments and then
 * hands over to the command's run function. The Result of listen fits straight into
 * serveUntilStopped, which either reports the failed start or blocks until a signal comes. Usage
 * asked for and the listening line go to standard output, failures to standard error.
 */
#include "dev_peer/dev_peer.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include "settings/command_line.h"
#include "stop_signals/stop_signals.h"

namespace corvane::devpeer {
// The returned function owns the prefix and the inner lookup, so it stays usable after this call
// has returned.
settings::Environment prefixedEnvironment(std::string prefix) {
  return [prefix = std::move(prefix), environment = settings::processEnvironment()](const std::string& name) {
    return environment(prefix + name);
  };
}

std::optional<int> readCommandLine(const std::vector<std::string>& args, settings::Settings& settings,
                                   std::string_view command, std::string_view description,
                                   std::string_view environmentPrefix) {
  const auto parsed = settings::parseCommandLine(settings, args);
  std::string error = parsed.error;
  // Looked at only when parsing succeeded; of several positional arguments the first is named.
  if (parsed.commandLine && !parsed.commandLine->positional.empty()) {
    error = "unexpected argument \"" + parsed.commandLine->positional.front() + "\"";
  }
  if (!error.empty()) {
    settings::writeAll(STDERR_FILENO, "Error: " + error + "\n" + settings::usageText(settings, command));
    return 1;
  }
  // Dereferencing here relies on parseCommandLine giving a non-empty error whenever it gives no
  // command line.
  if (parsed.commandLine->help) {
    std::string text = std::string(description) + "\n\n" + settings::usageText(settings, command);
    text += "\nEvery flag can also be set by an environment variable: " + std::string(environmentPrefix) +
            "<FLAG>, the flag's name in upper case with \"-\" as \"_\" (" + std::string(environmentPrefix) +
            "PORT for --port). A flag on the command line wins over the variable.\n";
    settings::writeAll(STDOUT_FILENO, text);
    return 0;
  }
  return std::nullopt;
}

void reportFailure(std::string_view command, std::string_view message) {
  settings::writeAll(STDERR_FILENO, std::string(command) + ": " + std::string(message) + "\n");
}

int runCommand(int argc, char** argv, const Command& command) {
  stopsignals::blockStopSignals();
  settings::Settings settings(prefixedEnvironment(std::string(command.environmentPrefix)));
  command.declareFlags(settings);
  // Leaves out argv[0], the program's name, so argc must be at least 1.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto exit = readCommandLine(args, settings, command.name, command.description, command.environmentPrefix)) {
    return *exit;
  }
  return command.run(settings);
}

int serveUntilStopped(Result<Listener> listener, std::string_view command, const logging::FieldLogger& log) {
  if (!listener) {
    reportFailure(command, listener.error().message());
    return 1;
  }
  const int signal = stopsignals::waitForStopSignal();
  log.withField("signal", signal).info("Stopping");
  // Calls under way get one second to finish; gRPC cancels those still open after that.
  listener->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}

Result<Listener> listen(const std::vector<grpc::Service*>& services, std::uint16_t port,
                        const logging::FieldLogger& log) {
  const std::string requested = "127.0.0.1:" + std::to_string(port);
  Listener listener;
  grpc::ServerBuilder builder;
  // BuildAndStart writes the bound port through this pointer, so `listener` must stay in place
  // until then.
  builder.AddListeningPort(requested, grpc::InsecureServerCredentials(), &listener.port);
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  builder.SetMaxSendMessageSize(64 * 1024 * 1024);
  for (grpc::Service* service : services) builder.RegisterService(service);
  listener.server = builder.BuildAndStart();
  if (!listener.server || listener.port == 0) return Error::local("cannot listen on " + requested);
  const std::string address = "127.0.0.1:" + std::to_string(listener.port);
  settings::writeAll(STDOUT_FILENO, "listening on " + address + "\n");
  log.withField("address", address).info("Listening");
  return listener;
}

}  // namespace corvane::devpeer
