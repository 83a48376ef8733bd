// corvane-dev-lambda: the Lambda service of a development platform on one
// machine, running lambdas' Lua scripts in a sandboxed interpreter.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "dev_lambda/dev_lambda_service.h"
#include "dev_peer/dev_peer.h"
#include "logging/logger.h"
#include "settings/settings.h"
#include "urls/url.h"

namespace {

constexpr std::string_view kCommand = "corvane-dev-lambda";
constexpr std::string_view kEnvironmentPrefix = "CORVANE_DEV_LAMBDA_";
constexpr std::string_view kDescription =
    "Serves the Lambda service (gRPC over cleartext HTTP/2 on 127.0.0.1) for development: RunLambda\n"
    "finds the lambda in the Store and calls the handler(event) function of its Lua script in a\n"
    "sandbox (see src/dev_lambda/README.md). Prints \"listening on 127.0.0.1:<port>\" as its first line\n"
    "of output; stops on SIGINT or SIGTERM.";

void declareFlags(corvane::settings::Settings& settings) {
  using corvane::settings::FlagType;
  settings.declare({"port", FlagType::Uint16, "3002", "port to listen on at 127.0.0.1; 0 picks a free one"});
  settings.declare({"store", FlagType::Text, "127.0.0.1:3001",
                    "address of the Store service: host:port, or a URL such as http://host:port"});
  settings.declare({"memory-mib", FlagType::Uint16, "64", "memory budget of one lambda run, in MiB"});
  settings.declare({"instructions-millions", FlagType::Uint16, "100",
                    "instruction budget of one lambda run, in millions of Lua instructions"});
  settings.declare({"timeout-seconds", FlagType::Uint16, "10",
                    "wall-clock limit of one lambda run, in seconds (a shorter call deadline wins)"});
  settings.declare({"debug", FlagType::Boolean, "false", "debug logging"});
}

// The gRPC target of the Store: the host part of a URL, or the text as it is.
std::optional<std::string> storeTarget(const std::string& text, std::string& error) {
  if (text.find("://") == std::string::npos) return text;
  const auto parsed = corvane::urls::parse(text);
  if (!parsed.url) {
    error = corvane::urls::invalidUrl("--store", parsed.error);
    return std::nullopt;
  }
  if (parsed.url->host.empty()) {
    // The URL may carry a password, and this text ends up in the failure report.
    error = "the URL " + corvane::urls::redactPassword(text) + " names no host";
    return std::nullopt;
  }
  return parsed.url->host;
}

// Checks the Store address and the runner before it listens, so a bad setup ends with exit code 1
// instead of a service that cannot run lambdas.
int run(const corvane::settings::Settings& settings) {
  using namespace corvane;
  logging::Logger& logger = logging::standardLogger();
  if (settings.boolean("debug")) logger.setLevel(logging::Level::Debug);
  const auto log = logger.component("dev-lambda");

  std::string error;
  const auto target = storeTarget(settings.text("store"), error);
  // An empty target comes without an error text, which is why the report below supplies its own.
  if (!target || target->empty()) {
    devpeer::reportFailure(kCommand, "--store: " + (error.empty() ? std::string("no Store address") : error));
    return 1;
  }
  const std::string runner = devlambda::runnerBesideThisProgram();
  // Each lambda run starts this program, so it must exist and be executable.
  if (::access(runner.c_str(), X_OK) != 0) {
    devpeer::reportFailure(kCommand, "the lambda runner " + runner + " is missing: it is built beside " +
                                         std::string(kCommand));
    return 1;
  }
  // Fields not set below, such as answerBytes and printBytes, keep their defaults from bounds.h.
  devlambda::SandboxLimits limits;
  // Widened before multiplying: 64 gives 67108864, but 65535 MiB would overflow an int.
  limits.memoryBytes = std::size_t{settings.uint16("memory-mib")} * 1024u * 1024u;
  limits.instructions = std::uint64_t{settings.uint16("instructions-millions")} * 1'000'000u;
  limits.wallClock = std::chrono::seconds(settings.uint16("timeout-seconds"));
  // The CPU limit moves with the timeout; if it stayed fixed, a long timeout could be cut short by
  // the runner's SIGXCPU.
  limits.cpu = std::chrono::seconds(settings.uint16("timeout-seconds")) + devlambda::bounds::kCpuOverWallClock;

  // Creating a channel does not connect yet; gRPC does so when it is first needed, so the Store
  // may start after this service.
  std::shared_ptr<corvane::store::v1::Store::StubInterface> store =
      corvane::store::v1::Store::NewStub(grpc::CreateChannel(*target, grpc::InsecureChannelCredentials()));
  // The listener is given this object's address, so the service must outlive it. Declared first in
  // the same frame, it is destroyed last.
  devlambda::DevLambdaService service(store, limits, logger, {.program = runner});
  auto listener = devpeer::listen({&service}, settings.uint16("port"),
                                  log.withField("store", *target)
                                      .withField("memory-bytes", limits.memoryBytes)
                                      .withField("instructions", limits.instructions)
                                      .withField("timeout-ms", limits.wallClock.count())
                                      .withField("cpu-seconds", limits.cpu.count())
                                      .withField("runner", runner));
  return devpeer::serveUntilStopped(std::move(listener), kCommand, log);
}

}  // namespace

int main(int argc, char** argv) {
  return corvane::devpeer::runCommand(argc, argv, {kCommand, kDescription, kEnvironmentPrefix, declareFlags, run});
}
