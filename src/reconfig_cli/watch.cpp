#include "reconfig_cli/watch.h"

#include <unistd.h>

#include <cstdio>

#include "reconfig_cli/error_line.h"
#include "reconfig_cli/terminal_text.h"

#include "stop_signals/stop_signals.h"
#include "redis/subscriber.h"
#include "agent_tunnel/config_changed.h"

namespace corvane::reconfigcli {
namespace {

int failed(const std::string& reason) {
  printError(reason);
  return 1;
}

}  // namespace

int watch(const Invocation& invocation) {
  if (!invocation.redisUrl) {
    return failed("no Redis configured: give --redis, or set REDIS_URL (or OPENREDIS_URL, REDISCLOUD_URL, "
                  "REDISGREEN_URL, REDISTOGO_URL)");
  }
  stopsignals::blockStopSignals();
  const CallContext ctx = CallContext::background();
  const std::string channel = agent_tunnel::tunnelOutboxChannel(invocation.deviceId);
  // A stop signal while connecting waits until the connection is made or
  // has failed (the URL's dial and read time-outs bound that).
  auto subscribed = redis::Subscriber::subscribe(ctx, *invocation.redisUrl, {channel});
  if (!subscribed.ok()) return failed(subscribed.error().message());
  redis::Subscriber& subscriber = *subscribed.value();
  const stopsignals::StopSignals stop([&subscriber] { subscriber.interrupt(); });

  const std::string watching = "Watching " + escapedForTerminal(channel) + " for configuration announcements\n";
  // On a terminal a payload is shown escaped; into a pipe or a file it goes
  // byte for byte, for a program to read.
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  std::fputs(watching.c_str(), stderr);
  for (unsigned printed = 0; invocation.count == 0 || printed < invocation.count; ++printed) {
    auto next = subscriber.next(ctx);
    if (!next.ok()) return failed(next.error().message());
    if (!next.value()) return 0;  // stopped by a signal
    const std::string payload =
        terminal ? escapedForTerminal(next.value()->payload) : std::move(next.value()->payload);
    std::fwrite(payload.data(), 1, payload.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace corvane::reconfigcli
