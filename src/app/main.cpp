// corvane-lambda-server: the device reconfiguration server.
#include <absl/synchronization/mutex.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command.h"
#include "app/run.h"
#include "settings/flags.h"

int main(int argc, char** argv) {
#ifdef NDEBUG
  // absl's lock-order deadlock detection (on in the distribution's build of
  // absl) is a debugging aid: it records every lock gRPC takes in a global
  // graph, at a cost on every call. The optimised build goes without it; the
  // debug and sanitizer builds keep it, where it can find a lock-order
  // inversion of our own.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
  // A write to a closed pipe or socket fails with EPIPE instead of ending the
  // process: the reader of standard error (a log collector) may go away and
  // come back, and a peer may close its connection while an answer is sent.
  std::signal(SIGPIPE, SIG_IGN);
  static corvane::settings::Settings settings;
  corvane::settings::Configure(settings);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = corvane::app::executeCommand(args, settings, corvane::logging::standardLogger(), corvane::app::run);
  // Calls in progress and background threads are not waited for.
  std::_Exit(status);
}
