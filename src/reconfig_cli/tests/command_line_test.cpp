// The command line of corvane-reconfig, read by the program itself.
#include <gtest/gtest.h>

#include "testing/child_process.h"

namespace corvane::reconfigcli {
namespace {

using corvane::testing::runProcess;

const std::string kUsage =
    "Calls the Reconfig service of a corvane-lambda-server, or watches the configuration\n"
    "announcements that a device's agent receives through Redis.\n"
    "\n"
    "Usage:\n"
    "  corvane-reconfig [flags] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  noop                    calls Noop; prints {}\n"
    "  reconfigure DEVICE_ID   calls ReconfigureDevice; prints its answer as one line of JSON\n"
    "  watch DEVICE_ID         prints the payload of each message published on d:tunnelOutbox:DEVICE_ID,\n"
    "                          one a line, until SIGINT or SIGTERM\n"
    "\n"
    "Flags:\n"
    "      --count uint16     watch: end after this many messages (0: at SIGINT or SIGTERM)\n"
    "  -h, --help             help for corvane-reconfig\n"
    "      --redis string     Redis URL for watch (default: $REDIS_URL, else OPENREDIS_URL, REDISCLOUD_URL, "
    "REDISGREEN_URL or REDISTOGO_URL)\n"
    "      --server string    the server: host:port, or http://host:port (default 127.0.0.1:$PORT, else "
    "127.0.0.1:3000)\n"
    "      --timeout uint16   deadline of noop and reconfigure, in seconds (default 60)\n"
    "\n"
    "Exit status: for noop and reconfigure the gRPC status code of the call (0 OK, 4 DEADLINE_EXCEEDED,\n"
    "5 NOT_FOUND, 14 UNAVAILABLE, ...); for watch 0, or 1 when it fails; 2 for a refused command line.\n";

TEST(ReconfigCliCommandLine, HelpPrintsTheUsageAndEndsWell) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"noop", "--help"}, {"--server", "127.0.0.1:1", "watch", "device-1", "-h"}}) {
    const auto result = runProcess(CLI_BINARY, args);
    EXPECT_EQ(result.exitCode, 0) << args[0];
    EXPECT_EQ(result.out, kUsage) << args[0];
    EXPECT_EQ(result.err, "") << args[0];
  }
}

TEST(ReconfigCliCommandLine, RefusesWhatItCannotRunWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"--timeout", "5"}, "no command given"},
      {{"status"}, "unknown command \"status\""},
      {{"Noop"}, "unknown command \"Noop\""},
      {{"noop", "device-1"}, "noop takes no arguments"},
      {{"reconfigure"}, "reconfigure takes one argument, the DEVICE_ID"},
      {{"reconfigure", "device-1", "device-2"}, "reconfigure takes one argument, the DEVICE_ID"},
      {{"reconfigure", ""}, "empty DEVICE_ID"},
      {{"watch"}, "watch takes one argument, the DEVICE_ID"},
      {{"watch", ""}, "empty DEVICE_ID"},
      {{"--verbose", "noop"}, "unknown flag --verbose"},
      {{"-v", "noop"}, "-v: flags have no single-letter forms (write --name)"},
      {{"noop", "--server"}, "--server needs a value"},
      {{"--timeout", "0", "noop"}, "--timeout must be at least 1 second"},
      {{"--timeout", "soon", "noop"}, "--timeout: \"soon\" is not a whole number (decimal, or digits after 0x, 0o or 0b, or after a leading 0 for octal)"},
      {{"--count=70000", "watch", "device-1"},
       "--count: \"70000\" is above 65535"},
      {{"--server", "https://127.0.0.1:3000", "noop"},
       "--server: the scheme of https://127.0.0.1:3000 is not http: only cleartext HTTP/2 is spoken"},
      {{"--server", "http:///path", "noop"}, "--server: the URL http:///path names no host"},
      {{"--server", "http://[::1", "noop"},
       "--server is not a valid URL: its host opens an IPv6 literal with \"[\" but has no \"]\""},
  };
  for (const auto& c : cases) {
    const auto result = runProcess(CLI_BINARY, c.args);
    const std::string name = c.args.empty() ? "(nothing)" : c.args[0];
    EXPECT_EQ(result.exitCode, 2) << name;
    EXPECT_EQ(result.out, "") << name;
    EXPECT_EQ(result.err, "Error: " + c.error + "\n" + kUsage) << name;
  }
}

}  // namespace
}  // namespace corvane::reconfigcli
