/*
 * Turns the program's arguments into an Invocation, or into a reason for refusing them.
 * readCommandLine parses against the table in declaredFlags, settles the command and its device
 * ids, then fills in the server, Redis URL and limits, and last lets readStopRules check the ramp
 * and stop flags. The first problem found ends the reading, and its text is carried back through
 * refused. usage prints from the same flag table, so a flag declared there is both accepted and
 * documented.
 */
#include "reconfig_cli/command_line.h"

#include <cstdlib>
#include <utility>

#include "reconfig_cli/device_ids.h"
#include "redis/discover.h"
#include "settings/command_line.h"
#include "urls/url.h"

namespace corvane::reconfigcli {
namespace {

constexpr std::uint16_t kServerPort = 3000;  // the server's own default

// Flags come from the command line alone: no environment variable is named
// like one.
settings::Settings declaredFlags() {
  using settings::FlagType;
  settings::Settings flags([](const std::string&) { return std::optional<std::string>(); });
  // An empty default means "not given" for the text flags that have one: readCommandLine tests for
  // empty text and then takes its fallback, so an explicitly empty value acts like an absent flag.
  flags.declare({"server", FlagType::Text, "",
                 "the server: host:port, or http://host:port (default 127.0.0.1:$PORT, else 127.0.0.1:3000)"});
  flags.declare({"redis", FlagType::Text, "",
                 "Redis URL for watch (default: $REDIS_URL, else OPENREDIS_URL, REDISCLOUD_URL, REDISGREEN_URL or "
                 "REDISTOGO_URL)"});
  flags.declare({"timeout", FlagType::Uint16, "60", "deadline of noop, reconfigure, preview and each device of a rollout, in seconds"});
  flags.declare({"count", FlagType::Uint16, "0", "watch: end after this many messages (0: at SIGINT or SIGTERM)"});
  flags.declare({"json", FlagType::Boolean, "false", "preview, rollout: print results as JSON lines"});
  flags.declare(
      {"from", FlagType::Text, "", "rollout: read device ids from this file, one a line (- for standard input)"});
  flags.declare({"concurrency", FlagType::Uint16, "8", "rollout: devices reconfigured (or previewed) at once"});
  flags.declare({"rate", FlagType::Uint16, "0", "rollout: devices started per second at most (0: no limit)"});
  flags.declare({"ramp-start", FlagType::Uint16, "0",
                 "rollout: start this many devices per second at first, then faster as devices succeed, up to "
                 "--rate (0: no ramp)"});
  // Text, as the factor may be a fraction such as 1.5. This default and the 10 of --ramp-every are
  // repeated in readStopRules, which takes any other value as given by the user. Change one
  // without the other and every command line without --ramp-start is refused.
  flags.declare({"ramp-factor", FlagType::Text, "2",
                 "rollout: with --ramp-start, multiply the start rate by this (above 1, up to 100) at each step"});
  flags.declare({"ramp-every", FlagType::Uint16, "10",
                 "rollout: with --ramp-start, take a step each time this many more devices succeeded"});
  flags.declare({"canary", FlagType::Uint16, "0",
                 "rollout: run the first N devices alone, and go on only if they all succeed (0: no canary)"});
  // Text because it holds either a count or a percentage; parseFailureLimit reads it.
  flags.declare({"max-failures", FlagType::Text, "",
                 "rollout: stop starting devices once more than N, or more than P% of those finished, did not "
                 "succeed"});
  flags.declare({"min-finished", FlagType::Uint16, "10",
                 "rollout: judge --max-failures P% only once this many devices finished"});
  flags.declare({"failed", FlagType::Text, "", "rollout: write the ids of the devices that failed to this file"});
  flags.declare({"preview", FlagType::Boolean, "false", "rollout: preview every device instead of reconfiguring it"});
  flags.declare({"confirm", FlagType::Uint16, "0",
                 "rollout: confirm each reconfigured device applies its configuration, for up to this many seconds "
                 "(0: do not)"});
  return flags;
}

// The gRPC target --server names, or why there is none: "host:port" as it is,
// the host part of an http URL (port 80 when it names none).
std::optional<std::string> serverTarget(const std::string& text, std::string& error) {
  // Text without a scheme is passed on unchecked, so a mistake in it shows up when the call is
  // made, not here.
  if (text.find("://") == std::string::npos) return text;
  const auto parsed = urls::parse(text);
  if (!parsed.url) {
    error = urls::invalidUrl("--server", parsed.error);
    return std::nullopt;
  }
  if (parsed.url->scheme != "http") {
    // The URL may hold a password and this message is shown to people, so it is redacted first.
    error = "--server: the scheme of " + urls::redactPassword(text) +
            " is not http: only cleartext HTTP/2 is spoken";
    return std::nullopt;
  }
  if (parsed.url->hostname().empty()) {
    error = "--server: the URL " + urls::redactPassword(text) + " names no host";
    return std::nullopt;
  }
  if (parsed.url->port().empty()) return parsed.url->host + ":80";
  return parsed.url->host;
}

std::string defaultServer(const settings::Environment& environment) {
  std::uint16_t port = kServerPort;
  if (const auto text = environment("PORT"); text && !text->empty()) port = settings::parseUint16Environment(*text);
  return "127.0.0.1:" + std::to_string(port);
}

// A refusal has no invocation and help false, which sets it apart from a help request, where help
// is true and the error is empty.
CommandLineResult refused(std::string error) { return {std::nullopt, false, std::move(error)}; }

std::string tooLongId() {
  return "a DEVICE_ID is longer than a device id can be (" + std::to_string(kMaxDeviceIdBytes) + " bytes)";
}

// The rate ramp and the stop rules, for a rollout only.
std::optional<std::string> readStopRules(const settings::Settings& flags, Invocation& invocation) {
  // Runs for every command, and needs the command and the rate to be in the invocation already. A
  // returned string is the reason for refusal; nullopt means the rules were stored.
  const bool rollout = invocation.command == Command::Rollout;
  const unsigned rampStart = flags.uint16("ramp-start");
  const std::string factorText = flags.text("ramp-factor");
  const unsigned every = flags.uint16("ramp-every");
  const std::string maxFailures = flags.text("max-failures");
  // A flag counts as given when its value differs from its default, so "--canary 0" with noop
  // passes while "--canary 1" is refused.
  for (const auto& [given, flag] : {std::pair{rampStart > 0, "--ramp-start"}, {flags.uint16("canary") > 0, "--canary"},
                                    {!maxFailures.empty(), "--max-failures"}}) {
    if (given && !rollout) return std::string(flag) + " is a flag of rollout";
  }
  if (rampStart > 0) {
    // Zero means no limit for --rate, and a ramp without a limit would have no rate to end at.
    if (invocation.rate == 0) return std::string("--ramp-start needs --rate, the rate it grows to");
    // Equal values are accepted: a start of 20 with a rate of 20 passes, 21 does not.
    if (rampStart > invocation.rate) return std::string("--ramp-start must not be above --rate");
    char* end = nullptr;
    const double factor = std::strtod(factorText.c_str(), &end);
    // strtod stops at the first character it cannot use, so "2x" leaves end short of the text's
    // end and is refused. Empty text needs its own test, since there end equals the text's end.
    // The range is written as a negated condition so that NaN, for which both comparisons are
    // false, is refused too.
    if (factorText.empty() || end != factorText.c_str() + factorText.size() || !(factor > 1.0 && factor <= 100.0)) {
      return "--ramp-factor: \"" + factorText + "\" is not a number above 1 and up to 100";
    }
    if (every == 0) return std::string("--ramp-every must be at least 1");
    invocation.ramp = RateRamp{rampStart, factor, every, invocation.rate};
  } else if (factorText != "2" || every != 10) {
    // Without a ramp these two flags would have no effect, so a changed value is refused instead
    // of ignored. The factor is compared as text with its declared default; a default value typed
    // out cannot be told from an absent flag and passes.
    return std::string("--ramp-factor and --ramp-every shape the ramp of --ramp-start: give it too");
  }
  invocation.stopRules.canary = flags.uint16("canary");
  if (!maxFailures.empty()) {
    std::string error;
    // An empty result means the text could not be read, with the reason in error. When the flag is
    // absent, maxFailures is left as the Invocation had it.
    invocation.stopRules.maxFailures = parseFailureLimit(maxFailures, error);
    if (!invocation.stopRules.maxFailures) return error;
  }
  invocation.stopRules.minFinished = flags.uint16("min-finished");
  return std::nullopt;
}

}  // namespace

CommandLineResult readCommandLine(const std::vector<std::string>& args, const settings::Environment& environment) {
  // The table is built anew for each reading, because parsing stores the given values in it; the
  // flags.text, flags.uint16 and flags.boolean calls below read them back.
  settings::Settings flags = declaredFlags();
  const auto parsed = settings::parseCommandLine(flags, args);
  if (!parsed.commandLine) return refused(parsed.error);
  // Comes before any look at the command, so help works with no command or an unknown one.
  if (parsed.commandLine->help) return {std::nullopt, true, ""};

  // Refers into parsed, which therefore has to stay alive and unmoved while words and name are in
  // use.
  const std::vector<std::string>& words = parsed.commandLine->positional;
  if (words.empty()) return refused("no command given");
  Invocation invocation;
  const std::string& name = words[0];
  if (name == "noop") {
    invocation.command = Command::Noop;
    if (words.size() != 1) return refused("noop takes no arguments");
  } else if (name == "reconfigure" || name == "watch" || name == "preview") {
    invocation.command = name == "watch"     ? Command::Watch
                         : name == "preview" ? Command::Preview
                                             : Command::Reconfigure;
    // words counts the command itself, so 2 means exactly one argument.
    if (words.size() != 2) return refused(name + " takes one argument, the DEVICE_ID");
    if (words[1].empty()) return refused("empty DEVICE_ID");
    // The limit is in bytes, not characters: an id with non-ASCII letters reaches it sooner.
    if (words[1].size() > kMaxDeviceIdBytes) return refused(tooLongId());
    invocation.deviceId = words[1];
  } else if (name == "rollout") {
    invocation.command = Command::Rollout;
    // Skips the command's own name. An empty list is fine here, as the ids may come from --from.
    invocation.deviceIds.assign(words.begin() + 1, words.end());
    for (const auto& id : invocation.deviceIds) {
      if (id.empty()) return refused("empty DEVICE_ID");
      if (id.size() > kMaxDeviceIdBytes) return refused(tooLongId());
    }
    // Arguments and --from may be given together; both are kept. The file is not opened here, so a
    // bad path is not noticed at this point.
    if (const std::string from = flags.text("from"); !from.empty()) invocation.from = from;
    if (invocation.deviceIds.empty() && !invocation.from) {
      return refused("rollout needs device ids: as arguments, or --from FILE (- for standard input)");
    }
  } else {
    return refused("unknown command \"" + name + "\"");
  }

  const std::string server = flags.text("server");
  // The environment is consulted only without --server, so PORT has no effect on a server given
  // explicitly.
  if (server.empty()) {
    invocation.server = defaultServer(environment);
  } else {
    std::string error;
    const auto target = serverTarget(server, error);
    if (!target) return refused(error);
    invocation.server = *target;
  }
  if (const std::string redis = flags.text("redis"); !redis.empty()) {
    invocation.redisUrl = redis;
  } else {
    // May find nothing; that is no reason to refuse, even for watch, so whoever uses redisUrl has
    // to handle its absence.
    invocation.redisUrl = redis::DiscoverRedisURL(environment);
  }
  // A deadline of zero seconds would have passed before the call began. The check holds for every
  // command, including watch, which has no use for the time-out.
  if (flags.uint16("timeout") == 0) return refused("--timeout must be at least 1 second");
  invocation.timeout = std::chrono::seconds(flags.uint16("timeout"));
  invocation.count = flags.uint16("count");

  invocation.json = flags.boolean("json");
  invocation.preview = flags.boolean("preview");
  // A dry run asked of a command that would act is refused rather than acted on.
  if (invocation.preview && invocation.command != Command::Rollout) {
    return refused("--preview is a flag of rollout; to preview one device, run preview DEVICE_ID");
  }
  // Refused rather than ignored, so that a file of ids is not silently left unread by a command
  // for a single device.
  if (invocation.command != Command::Rollout && !flags.text("from").empty()) {
    return refused("--from is a flag of rollout");
  }
  invocation.confirm = std::chrono::seconds(flags.uint16("confirm"));
  // Zero means no confirmation, so "--confirm 0" is accepted with any command and together with
  // --preview.
  if (invocation.confirm.count() > 0 && invocation.command != Command::Rollout) {
    return refused("--confirm is a flag of rollout");
  }
  if (invocation.confirm.count() > 0 && invocation.preview) {
    return refused("--confirm confirms reconfigurations: a preview announces nothing to confirm");
  }
  // Zero here does not mean "no limit", as it does for --rate; at least one device must be able to
  // run.
  if (flags.uint16("concurrency") == 0) return refused("--concurrency must be at least 1");
  invocation.concurrency = flags.uint16("concurrency");
  invocation.rate = flags.uint16("rate");
  if (const std::string failed = flags.text("failed"); !failed.empty()) invocation.failedFile = failed;
  // Has to follow the assignments of command and rate above: with rate still 0, every --ramp-start
  // would be refused.
  if (auto error = readStopRules(flags, invocation)) return refused(*error);
  return {std::move(invocation), false, ""};
}

std::string usage() {
  // Only the part from "Flags:" on is used below, after this program's own introduction. The
  // heading must stay in what usageText returns: if find does not meet it, substr gets a position
  // past the end and throws std::out_of_range.
  const std::string flags = settings::usageText(declaredFlags(), kCommandName);
  // The exit statuses in this text are typed by hand, not built from the kExit constants, so a
  // change to one of those has to be made here as well.
  return std::string(
             "Calls the Reconfig service of a corvane-lambda-server, previews what a reconfiguration would\n"
             "change, rolls one out to many devices, or watches the configuration announcements that a\n"
             "device's agent receives through Redis.\n"
             "\n"
             "Usage:\n"
             "  ") +
         kCommandName +
         " [flags] COMMAND [ARGS]\n"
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
         "\n" +
         flags.substr(flags.find("Flags:\n")) +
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
}

}  // namespace corvane::reconfigcli
