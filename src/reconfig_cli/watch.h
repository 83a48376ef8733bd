#pragma once

#include "reconfig_cli/command_line.h"

namespace corvane::reconfigcli {

// Subscribes to the device's channel d:tunnelOutbox:<device id> and, once
// the server confirmed it, says "Watching <channel> for configuration
// announcements" on standard error. Then prints each message's payload and a
// newline on standard output as it comes (byte for byte, or on a terminal
// escaped by escapedForTerminal), until SIGINT or SIGTERM or, with a
// count, that many messages: exit status 0. When no Redis is configured or
// the connection fails: "Error: <reason>" on standard error, exit status 1.
//
// Blocks SIGINT and SIGTERM: call it before any thread is started.
int watch(const Invocation& invocation);

}  // namespace corvane::reconfigcli
