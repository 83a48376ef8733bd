// The command line of corvane-reconfig, read by the program itself.
#include <gtest/gtest.h>

#include <map>

#include "testing/child_process.h"
#include "testing/loopback.h"

namespace corvane::reconfigcli {
namespace {

using corvane::testing::runProcess;

// The tests compare this text byte for byte: it is the whole of standard output for a help flag,
// and what follows the "Error:" line on standard error for a refused command line. A change to the
// program's help, be it a default, a space or a flag's wording, has to be made here as well.
// Adjacent literals join without a separator, so a printed line ends only where \n stands: the
// flag lines split in two here come out as one. Each backslash to be printed is doubled, and the
// text ends with its own newline, to which nothing is added.
const std::string kUsage =
    "Calls the Reconfig service of a corvane-lambda-server, previews what a reconfiguration would\n"
    "change, rolls one out to many devices, or watches the configuration announcements that a\n"
    "device's agent receives through Redis.\n"
    "\n"
    "Usage:\n"
    "  corvane-reconfig [flags] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  noop                    calls Noop; prints {}\n"
    "  reconfigure DEVICE_ID   calls ReconfigureDevice; prints its answer as one line of JSON\n"
    "  watch DEVICE_ID         prints the payload of each message published on d:tunnelOutbox:DEVICE_ID,\n"
    "                          one a line, until SIGINT or SIGTERM: byte for byte into a pipe or a\n"
    "                          file, with its control characters escaped on a terminal\n"
    "  preview DEVICE_ID       asks the server what ReconfigureDevice would do, without writing\n"
    "                          anything: prints how the configuration it would generate differs from\n"
    "                          the device's current one and which Store writes it would make\n"
    "  rollout [DEVICE_ID...]  reconfigures many devices (ids as arguments or --from), --concurrency at\n"
    "                          once, with progress and a summary; --preview previews them instead;\n"
    "                          --confirm SECONDS waits (without holding a slot) until each device is\n"
    "                          on its new configuration: applied, not_applied or moved; --canary and\n"
    "                          --max-failures stop it early (no new device starts, those in flight\n"
    "                          finish, the rest go to --failed), --ramp-start starts it slowly\n"
    "\n"
    "Flags:\n"
    "      --canary uint16         rollout: run the first N devices alone, and go on only if "
    "they all succeed (0: no canary)\n"
    "      --concurrency uint16    rollout: devices reconfigured (or previewed) at once (default 8)\n"
    "      --confirm uint16        rollout: confirm each reconfigured device applies its "
    "configuration, for up to this many seconds (0: do not)\n"
    "      --count uint16          watch: end after this many messages (0: at SIGINT or SIGTERM)\n"
    "      --failed string         rollout: write the ids of the devices that failed to this file\n"
    "      --from string           rollout: read device ids from this file, one a line (- for "
    "standard input)\n"
    "  -h, --help                  help for corvane-reconfig\n"
    "      --json                  preview, rollout: print results as JSON lines\n"
    "      --max-failures string   rollout: stop starting devices once more than N, or more "
    "than P% of those finished, did not succeed\n"
    "      --min-finished uint16   rollout: judge --max-failures P% only once this many "
    "devices finished (default 10)\n"
    "      --preview               rollout: preview every device instead of reconfiguring it\n"
    "      --ramp-every uint16     rollout: with --ramp-start, take a step each time this many "
    "more devices succeeded (default 10)\n"
    "      --ramp-factor string    rollout: with --ramp-start, multiply the start rate by this "
    "(above 1, up to 100) at each step (default 2)\n"
    "      --ramp-start uint16     rollout: start this many devices per second at first, then "
    "faster as devices succeed, up to --rate (0: no ramp)\n"
    "      --rate uint16           rollout: devices started per second at most (0: no limit)\n"
    "      --redis string          Redis URL for watch (default: $REDIS_URL, else "
    "OPENREDIS_URL, REDISCLOUD_URL, REDISGREEN_URL or REDISTOGO_URL)\n"
    "      --server string         the server: host:port, or http://host:port (default "
    "127.0.0.1:$PORT, else 127.0.0.1:3000)\n"
    "      --timeout uint16        deadline of noop, reconfigure, preview and each device of a "
    "rollout, in seconds (default 60)\n"
    "\n"
    "Exit status: for noop and reconfigure the gRPC status code of the call (0 OK, 4 DEADLINE_EXCEEDED,\n"
    "5 NOT_FOUND, 14 UNAVAILABLE, ...); for watch 0, or 1 when it fails; for preview 0 when nothing\n"
    "would change, 1 when something would, 3 when it failed; for rollout 0 when every device succeeded\n"
    "(with --preview: and none would change; with --confirm: every device applied or unchanged), 1 with\n"
    "--preview when some would change, 3 when any\n"
    "failed, 4 with --confirm when none failed but some did not end on their configuration (not\n"
    "applied or moved), 5 when --canary or --max-failures stopped it (\"Stopped: <why>\" on standard\n"
    "error), 130 when stopped by SIGINT or SIGTERM; 2 for a refused command line.\n"
    "A device did not succeed when it failed, or with --confirm did not apply or moved.\n"
    "\n"
    "The ids, messages and payloads shown to people have their control characters escaped (ESC as\n"
    "\\x1b, a byte that is not UTF-8 as \\xff, a backslash as \\\\); JSON lines escape them as JSON.\n";

// A help flag wins over whatever else is on the line. With exit status 0, the usage alone on
// standard output and nothing on standard error, none of these runs can have carried out its
// command: noop would have printed its {} and rollout --from - would have gone on to its devices.
TEST(ReconfigCliCommandLine, HelpPrintsTheUsageAndEndsWell) {
  // The flag is tried alone in both its forms, after a command, after a complete watch with a flag
  // of its own, and after --from -, whose value "-" must not swallow or hide the --help behind it.
  // There is one usage text for them all, not one per command.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"},
           {"-h"},
           {"noop", "--help"},
           {"--server", "127.0.0.1:1", "watch", "device-1", "-h"},
           {"rollout", "--from", "-", "--help"}}) {
    // The program runs as a child process, so the status and the two streams checked are those a
    // shell would get, and no state passes from one run to the next.
    const auto result = runProcess(CLI_BINARY, args);
    // The label is the first argument only, so a failure of noop --help is shown as "noop".
    // Indexing it needs a list that is not empty: a run without arguments belongs in the refusals
    // below, which build their label differently.
    EXPECT_EQ(result.exitCode, 0) << args[0];
    EXPECT_EQ(result.out, kUsage) << args[0];
    // An empty standard error tells asked-for help from the usage given after a mistake, which
    // goes to the other stream.
    EXPECT_EQ(result.err, "") << args[0];
  }
}

// A refusal is checked whole: status 2, nothing on standard output, and on standard error one
// reason followed by the usage. For {"status"} that is the line Error: unknown command "status",
// then kUsage. The rows name no reachable server because the refusal has to come before any call
// is made.
TEST(ReconfigCliCommandLine, RefusesWhatItCannotRunWithStatus2) {
  struct Case {
    // The arguments after the program's name; an empty list runs the bare program.
    std::vector<std::string> args;
    // The reason as printed, without the "Error: " before it or the newline after it; both are
    // added where it is compared.
    std::string error;
    // The default lets a row end after its reason; the child is then given an empty map.
    std::map<std::string, std::string> env{};
  };
  // Several rows sit just past a bound, to pin where it lies: 1025 bytes against an id's 1024, a
  // ramp start of 5 against a rate of 4, a factor of 1 (excluded) and of 100.5 (100 is the most).
  // "nan" has a row of its own because it compares false with both bounds, so a check written as
  // "refuse if below or above" would let it through. Flags stand before and after the command, and
  // with their value after a space or after "=", since all these spellings must reach the same
  // checks. The escape byte in "\x1b[2J" must come back as four visible characters.
  const Case cases[] = {
      {{}, "no command given"},
      {{"--timeout", "5"}, "no command given"},
      {{"status"}, "unknown command \"status\""},
      {{"Noop"}, "unknown command \"Noop\""},
      {{"\x1b[2J"}, "unknown command \"\\x1b[2J\""},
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
      {{"rollout"}, "rollout needs device ids: as arguments, or --from FILE (- for standard input)"},
      {{"--json", "--failed", "failed.txt", "rollout"},
       "rollout needs device ids: as arguments, or --from FILE (- for standard input)"},
      {{"rollout", "--from="}, "rollout needs device ids: as arguments, or --from FILE (- for standard input)"},
      {{"rollout", "device-1", "", "device-2"}, "empty DEVICE_ID"},
      {{"rollout", "device-1", std::string(1025, 'x')}, "a DEVICE_ID is longer than a device id can be (1024 bytes)"},
      {{"reconfigure", std::string(1025, 'x')}, "a DEVICE_ID is longer than a device id can be (1024 bytes)"},
      {{"watch", std::string(5000, 'x')}, "a DEVICE_ID is longer than a device id can be (1024 bytes)"},
      {{"rollout", "device-1", "--concurrency", "0"}, "--concurrency must be at least 1"},
      {{"--concurrency=0", "rollout", "--from", "-"}, "--concurrency must be at least 1"},
      {{"rollout", "device-1", "--rate", "70000"}, "--rate: \"70000\" is above 65535"},
      {{"--preview", "reconfigure", "device-1"},
       "--preview is a flag of rollout; to preview one device, run preview DEVICE_ID"},
      {{"preview", "device-1", "--preview"},
       "--preview is a flag of rollout; to preview one device, run preview DEVICE_ID"},
      {{"noop", "--from", "ids.txt"}, "--from is a flag of rollout"},
      {{"--confirm", "60", "reconfigure", "device-1"}, "--confirm is a flag of rollout"},
      {{"rollout", "--preview", "--confirm=30", "device-1"},
       "--confirm confirms reconfigurations: a preview announces nothing to confirm"},
      {{"rollout", "device-1", "--confirm", "70000"}, "--confirm: \"70000\" is above 65535"},
      {{"--from=-", "watch", "device-1"}, "--from is a flag of rollout"},
      {{"--canary", "3", "reconfigure", "device-1"}, "--canary is a flag of rollout"},
      {{"--max-failures", "3", "noop"}, "--max-failures is a flag of rollout"},
      {{"watch", "device-1", "--ramp-start=2"}, "--ramp-start is a flag of rollout"},
      {{"rollout", "device-1", "--canary", "70000"}, "--canary: \"70000\" is above 65535"},
      {{"rollout", "device-1", "--ramp-start", "5"}, "--ramp-start needs --rate, the rate it grows to"},
      {{"rollout", "device-1", "--ramp-start", "5", "--rate", "4"}, "--ramp-start must not be above --rate"},
      {{"rollout", "device-1", "--rate", "9", "--ramp-start", "1", "--ramp-factor", "1"},
       "--ramp-factor: \"1\" is not a number above 1 and up to 100"},
      {{"rollout", "device-1", "--rate", "9", "--ramp-start", "1", "--ramp-factor", "100.5"},
       "--ramp-factor: \"100.5\" is not a number above 1 and up to 100"},
      {{"rollout", "device-1", "--rate", "9", "--ramp-start", "1", "--ramp-factor", "nan"},
       "--ramp-factor: \"nan\" is not a number above 1 and up to 100"},
      {{"rollout", "device-1", "--rate", "9", "--ramp-start", "1", "--ramp-factor", "2x"},
       "--ramp-factor: \"2x\" is not a number above 1 and up to 100"},
      {{"rollout", "device-1", "--rate", "9", "--ramp-start", "1", "--ramp-every", "0"},
       "--ramp-every must be at least 1"},
      {{"rollout", "device-1", "--rate", "9", "--ramp-factor", "3"},
       "--ramp-factor and --ramp-every shape the ramp of --ramp-start: give it too"},
      {{"rollout", "device-1", "--ramp-every", "5"},
       "--ramp-factor and --ramp-every shape the ramp of --ramp-start: give it too"},
      {{"rollout", "device-1", "--max-failures", "10 %"},
       "--max-failures: \"10 %\" is neither a number of devices (0 to 65535) nor a percentage (0% to 100%)"},
      {{"preview"}, "preview takes one argument, the DEVICE_ID"},
      {{"preview", ""}, "empty DEVICE_ID"},
      // Previews go through the server: the Store and the Lambda service are its business.
      {{"preview", "device-1", "--store", "http://127.0.0.1:1"}, "unknown flag --store"},
      {{"--lambda=http://127.0.0.1:1", "rollout", "--preview", "device-1"}, "unknown flag --lambda"},
  };
  for (const auto& c : cases) {
    const auto result = runProcess(CLI_BINARY, c.args, c.env);
    // Without "(nothing)" the bare run would fail under an empty label. The other labels get a
    // space before each argument, so an empty DEVICE_ID shows as a trailing or doubled space.
    std::string name = c.args.empty() ? "(nothing)" : "";
    for (const auto& arg : c.args) name += " " + arg;
    // The status alone does not prove a refusal: noop and reconfigure exit with the gRPC code of
    // their call, and gRPC has a code 2 too (UNKNOWN). The comparison of standard error below
    // settles it.
    EXPECT_EQ(result.exitCode, 2) << name;
    // The usage goes to standard error here, so a script that reads the program's output gets
    // nothing it could take for a result.
    EXPECT_EQ(result.out, "") << name;
    // Equality, not a search: it also fails on a second reason, on a warning printed before the
    // first, and on anything after the usage.
    EXPECT_EQ(result.err, "Error: " + c.error + "\n" + kUsage) << name;
  }
}

// The usage text follows a command line refused, and nothing else: not a
// server's failure, not a file's, not a Redis that is not there.
TEST(ReconfigCliCommandLine, GivesTheUsageOnlyAfterACommandLineMistake) {
  // The directory itself must not exist on the machine running the test, or the message would no
  // longer be "No such file or directory".
  const std::string missing = "/nonexistent/ids.txt";
  // Declared outside the loop so that it lasts through all the runs. The rows count on a
  // connection to it being refused, which gives 14 (UNAVAILABLE); an address that merely stayed
  // silent could run into the 2 second --timeout and end with 4 (DEADLINE_EXCEEDED) instead.
  const corvane::testing::RefusingPort refusing;
  const std::string unreachable = refusing.address();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // It depends on the command as well as on the failure: the gRPC code for noop and reconfigure,
    // 3 for rollout, 1 for watch.
    int exitCode;
    std::string errStart;  // the whole of standard error starts so, and is one line
  };
  // Both rollout rows also name the unreachable server, yet expect the message about the file: the
  // files are opened before a device is tried, so a run that could not read its ids or write its
  // --failed file reconfigures nothing.
  const Case cases[] = {
      {{"--server", unreachable, "--timeout", "2", "reconfigure", "device-1"}, {}, 14, "Error: UNAVAILABLE: "},
      {{"--server", unreachable, "--timeout", "2", "noop"}, {}, 14, "Error: UNAVAILABLE: "},
      {{"--server", unreachable, "rollout", "--from", missing}, {}, 3,
       "Error: cannot read /nonexistent/ids.txt: No such file or directory"},
      {{"--server", unreachable, "rollout", "d-1", "--failed", "/nonexistent/failed.txt"}, {}, 3,
       "Error: cannot write /nonexistent/failed.txt: No such file or directory"},
      {{"watch", "device-1"}, {{"REDIS_URL", ""}}, 1, "Error: no Redis configured: "},
      {{"--redis", "redis://127.0.0.1:1", "watch", "device-1"}, {}, 1,
       "Error: cannot connect to 127.0.0.1:1: connection refused"},
  };
  // The checks below work together: the status, the start of the message, its being a single line,
  // and the absence of the usage.
  for (const auto& c : cases) {
    const auto result = runProcess(CLI_BINARY, c.args, c.env);
    // The last argument does not tell the rows apart ("device-1" ends several), which is why the
    // checks that follow print standard error as well.
    const std::string name = c.args.back();
    EXPECT_EQ(result.exitCode, c.exitCode) << name << ": " << result.err;
    // With 0 as its position, rfind can only match at the very start, so this asks "starts with"
    // without searching the rest. Only a start is given since what follows UNAVAILABLE comes from
    // the gRPC library.
    EXPECT_EQ(result.err.rfind(c.errStart, 0), 0u) << name << ": " << result.err;
    // The first newline is also the last character, so there is one line and it is ended. On an
    // empty text both sides would be the largest size_t (npos, and 0 - 1 wrapped round) and
    // compare equal; the check above is what catches that case.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << name << ": " << result.err;
    // Redundant while the check for a single line holds, but it names the rule under test if the
    // usage ever slips in.
    EXPECT_EQ(result.err.find("Usage:"), std::string::npos) << name;
  }
  // And a mistake gets it.
  const auto mistake = runProcess(CLI_BINARY, {"rollout", "d-1", "--max-failures", "many"});
  // The counterpart of the rows above: the same rollout of d-1, but with a value that cannot be
  // read, so it is refused as a command line and not tried.
  EXPECT_EQ(mistake.exitCode, 2);
  EXPECT_EQ(mistake.err, "Error: --max-failures: \"many\" is neither a number of devices (0 to 65535) nor a "
                         "percentage (0% to 100%)\n" + kUsage);
}

}  // namespace
}  // namespace corvane::reconfigcli
