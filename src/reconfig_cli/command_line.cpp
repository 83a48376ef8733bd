#include "reconfig_cli/command_line.h"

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
  flags.declare({"server", FlagType::Text, "",
                 "the server: host:port, or http://host:port (default 127.0.0.1:$PORT, else 127.0.0.1:3000)"});
  flags.declare({"redis", FlagType::Text, "",
                 "Redis URL for watch (default: $REDIS_URL, else OPENREDIS_URL, REDISCLOUD_URL, REDISGREEN_URL or "
                 "REDISTOGO_URL)"});
  flags.declare({"timeout", FlagType::Uint16, "60", "deadline of noop and reconfigure, in seconds"});
  flags.declare({"count", FlagType::Uint16, "0", "watch: end after this many messages (0: at SIGINT or SIGTERM)"});
  return flags;
}

// The gRPC target --server names, or why there is none: "host:port" as it is,
// the host part of an http URL (port 80 when it names none).
std::optional<std::string> serverTarget(const std::string& text, std::string& error) {
  if (text.find("://") == std::string::npos) return text;
  const auto parsed = urls::parse(text);
  if (!parsed.url) {
    error = urls::invalidUrl("--server", parsed.error);
    return std::nullopt;
  }
  if (parsed.url->scheme != "http") {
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

CommandLineResult refused(std::string error) { return {std::nullopt, false, std::move(error)}; }

}  // namespace

CommandLineResult readCommandLine(const std::vector<std::string>& args, const settings::Environment& environment) {
  settings::Settings flags = declaredFlags();
  const auto parsed = settings::parseCommandLine(flags, args);
  if (!parsed.commandLine) return refused(parsed.error);
  if (parsed.commandLine->help) return {std::nullopt, true, ""};

  const std::vector<std::string>& words = parsed.commandLine->positional;
  if (words.empty()) return refused("no command given");
  Invocation invocation;
  const std::string& name = words[0];
  if (name == "noop") {
    invocation.command = Command::Noop;
    if (words.size() != 1) return refused("noop takes no arguments");
  } else if (name == "reconfigure" || name == "watch") {
    invocation.command = name == "watch" ? Command::Watch : Command::Reconfigure;
    if (words.size() != 2) return refused(name + " takes one argument, the DEVICE_ID");
    if (words[1].empty()) return refused("empty DEVICE_ID");
    invocation.deviceId = words[1];
  } else {
    return refused("unknown command \"" + name + "\"");
  }

  const std::string server = flags.text("server");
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
    invocation.redisUrl = redis::DiscoverRedisURL(environment);
  }
  if (flags.uint16("timeout") == 0) return refused("--timeout must be at least 1 second");
  invocation.timeout = std::chrono::seconds(flags.uint16("timeout"));
  invocation.count = flags.uint16("count");
  return {std::move(invocation), false, ""};
}

std::string usage() {
  const std::string flags = settings::usageText(declaredFlags(), kCommandName);
  return std::string(
             "Calls the Reconfig service of a corvane-lambda-server, or watches the configuration\n"
             "announcements that a device's agent receives through Redis.\n"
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
         "                          one a line, until SIGINT or SIGTERM\n"
         "\n" +
         flags.substr(flags.find("Flags:\n")) +
         "\n"
         "Exit status: for noop and reconfigure the gRPC status code of the call (0 OK, 4 DEADLINE_EXCEEDED,\n"
         "5 NOT_FOUND, 14 UNAVAILABLE, ...); for watch 0, or 1 when it fails; 2 for a refused command line.\n";
}

}  // namespace corvane::reconfigcli
