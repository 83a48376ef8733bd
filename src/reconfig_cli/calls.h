#pragma once

#include "reconfig_cli/command_line.h"

namespace corvane::reconfigcli {

// Calls Noop or ReconfigureDevice on the server within the invocation's
// time-out. Prints the answer in its proto3 JSON form, one line on standard
// output, or "Error: rpc error: code = <name> desc = <message>" on standard
// error. Gives the call's gRPC status code as the exit status.
int callServer(const Invocation& invocation);

}  // namespace corvane::reconfigcli
