#include "app/run.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>

#include "app/cpu_affinity.h"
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

// `drain-timeout` (DRAIN_TIMEOUT): how long, in seconds, a stop waits for
// the calls under way. Unset, empty or 0: the process ends at once, calls in
// progress not waited for. After the drain the process only closes its
// listeners and, when alert e-mail is configured, sends the alerts still
// pending, waiting at most AlertLimits::fatalWait (10 s) for that; so an
// operator sets it to the service manager's stop time-out less those 10
// seconds (the shipped systemd unit: 30 s, so 20).
std::chrono::seconds drainTimeout(const settings::Settings& settings, const logging::Logger& logger) {
  const std::string text = settings.text("drain-timeout");
  if (text.empty()) return std::chrono::seconds(0);
  unsigned seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds > 65535) {
    logger.warn("DRAIN_TIMEOUT is not a number of seconds (0 to 65535): \"" + text +
                "\"; a stop will not wait for calls in progress");
    return std::chrono::seconds(0);
  }
  return std::chrono::seconds(seconds);
}

// Keeps the process on the CPUs of `cpu-affinity` (CPU_AFFINITY), when
// given, before it starts any thread of its own. False after a fatal line.
bool placeOnCpus(const settings::Settings& settings, const logging::Logger& logger) {
  const std::string text = settings.text("cpu-affinity");
  if (text.empty()) return true;
  const Result<cpu_set_t> cpus = parseCpuList(text);
  if (!cpus.ok()) {
    logger.withError(cpus.error()).fatal("Malformed CPU_AFFINITY");
    return false;
  }
  if (Status kept = keepThreadsOn(*cpus); !kept.ok()) {
    logger.withError(kept.error()).fatal("Failed keeping the server on CPU_AFFINITY");
    return false;
  }
  return true;
}

}  // namespace

int run(const settings::Settings& settings, logging::Logger& logger) {
  if (!placeOnCpus(settings, logger)) return 1;
  BuiltGraph built = defineDependencies(settings, settings::processEnvironment(), logger);
  if (!built.complete) return 1;
  // The objects belong to the process until it ends; nothing is torn down.
  Graph& graph = *built.graph.release();

  logger.info("Corvane Device Reconfig Server started");
  logger.debugf("Using settings: %s", settings.listing());

  const std::chrono::seconds drain = drainTimeout(settings, logger);
  waitForInterrupt();

  // Health checks see the stop at once: NOT_SERVING, and Watch streams end,
  // so that none holds a draining connection open.
  if (graph.health) graph.health->stopServing();

  // With a drain time, calls already begun finish before anything stops:
  // the front turns new connections away (a balancer sends them to another
  // replica) and tells its clients to go elsewhere for their next calls.
  if (graph.httpServer && drain.count() > 0) {
    logger.info("Draining HTTP2 connections");
    const std::size_t left = graph.httpServer->drain(drain);
    if (left > 0) {
      logger.warn("HTTP2 connections still open after waiting " + std::to_string(drain.count()) +
                  "s for them to finish: " + std::to_string(left));
    }
  }
  graph.reconfigGrpcServer->Shutdown(CallContext::withDeadline(std::chrono::system_clock::now() + std::chrono::seconds(5)));
  if (graph.httpServer) graph.httpServer->close();
  logger.info("HTTP2 endpoint shutdown");
  logger.info("Shutting down");
  // Alerts gathered into a digest go out before the process ends.
  if (graph.logMailer) graph.logMailer->flush(graph.logMailer->limits().fatalWait);
  return 0;
}

}  // namespace corvane::app
