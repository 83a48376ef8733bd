// corvane-lambda-server: the device reconfiguration server.
#include <string>
#include <vector>

#include "app/command.h"
#include "settings/flags.h"

namespace {

int run(const corvane::settings::Settings&, corvane::logging::Logger& logger) {
  logger.fatal("Serving is not built yet: this build only reads its settings");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  static corvane::settings::Settings settings;
  corvane::settings::Configure(settings);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return corvane::app::executeCommand(args, settings, corvane::logging::standardLogger(), run);
}
