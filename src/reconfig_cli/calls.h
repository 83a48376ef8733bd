#pragma once

#include "reconfig_cli/command_line.h"

namespace corvane::reconfigcli {

// Calls Noop or ReconfigureDevice on the server within the invocation's
// time-out. Prints the answer in its proto3 JSON form, one line on standard
// output, or "Error: <CODE>: <message>" on standard error, the code by its
// canonical name ("Error: NOT_FOUND: device d-1 not found"; only the code when
// the message is empty). Gives the call's gRPC status code as the exit status.
int callServer(const Invocation& invocation);

}  // namespace corvane::reconfigcli
