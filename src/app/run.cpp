#include "app/run.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "app/dependency_injection.h"

namespace corvane::app {
namespace {

int interruptPipe[2] = {-1, -1};

extern "C" void onInterrupt(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(interruptPipe[1], &byte, 1);
}

// Blocks until the first SIGINT; later ones are ignored. Interrupts before
// this is called keep their default effect.
void waitForInterrupt() {
  if (::pipe(interruptPipe) != 0) return;
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  char byte = 0;
  while (::read(interruptPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::signal(SIGINT, SIG_IGN);
}

}  // namespace

int run(const settings::Settings& settings, logging::Logger& logger) {
  BuiltGraph built = defineDependencies(settings, settings::processEnvironment(), logger);
  if (!built.complete) return 1;
  // The objects belong to the process until it ends; nothing is torn down.
  Graph& graph = *built.graph.release();

  logger.info("Corvane Device Reconfig Server started");
  logger.debugf("Using settings: %s", settings.listing());

  waitForInterrupt();

  graph.reconfigGrpcServer->Shutdown(CallContext::withDeadline(std::chrono::system_clock::now() + std::chrono::seconds(5)));
  if (graph.httpServer) graph.httpServer->close();
  logger.info("HTTP2 endpoint shutdown");
  logger.info("Shutting down");
  return 0;
}

}  // namespace corvane::app
