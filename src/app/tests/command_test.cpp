/*
 * Runs the built server binary to check its help text and its command-line failures, and calls
 * initConfig in-process to check how settings shape the logger. The process tests compare exit
 * status, standard output and standard error, sharing kUsage as the expected table. The
 * InitConfigTest cases take their settings from a map instead of the environment and collect the
 * log lines in memory.
 */
#include "app/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "settings/flags.h"
#include "testing/child_process.h"

namespace corvane::app {
namespace {

using testing::runProcess;
using ::testing::MatchesRegex;

// Compared byte for byte, both on standard output for help and inside standard error after a bad
// command line, so a new flag, default or column width has to be repeated here.
const std::string kUsage =
    "Usage:\n"
    "  corvane-lambda-server [flags]\n"
    "\n"
    "Flags:\n"
    "      --debug                      debug logging\n"
    "      --email-domain string        Email domain\n"
    "  -h, --help                       help for corvane-lambda-server\n"
    "      --port uint16                http endpoint listener port (default 3000)\n"
    "      --sendgrid-password string   SendGrid password\n"
    "      --sendgrid-username string   SendGrid username\n"
    "      --smtp-url string            SMTP URL\n"
    "      --store-url string           Store gRPC service URL\n"
    "      --systemd                    are we running under systemd?\n"
    "      --trace                      trace logging\n";

TEST(ServerCommand, HelpPrintsTheFlagTableAndExitsZero) {
  for (const std::string flag : {"--help", "-h"}) {
    const auto result = runProcess(SERVER_BINARY, {flag});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, kUsage);
    EXPECT_EQ(result.err, "");
  }
}

TEST(ServerCommand, ABadCommandLineEndsInFailedExecutingWithStatusOne) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--port", "70000"}, "--port: \"70000\" is above 65535"},
      {{"--lambda-url=http://lambda:1"}, "unknown flag --lambda-url"},
      {{"--trace=maybe"}, "--trace: \"maybe\" is neither true (1, t, T, TRUE, true, True) nor false (0, f, F, FALSE, false, False)"},
  };
  for (const auto& [args, reason] : cases) {
    // TZ is set because the pattern below wants a timestamp ending in Z.
    const auto result = runProcess(SERVER_BINARY, args, {{"TZ", "UTC"}});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    const std::string prefix = "Error: " + reason + "\n" + kUsage + "\n";
    ASSERT_EQ(result.err.substr(0, prefix.size()), prefix);
    // The fatal line holds the reason inside quotes, so its own quotes and backslashes are escaped
    // there: "70000" in the plain error becomes \"70000\" in the log field.
    std::string quotedReason;
    for (char c : reason) {
      if (c == '"' || c == '\\') quotedReason += '\\';
      quotedReason += c;
    }
    // The assertion above has shown that the prefix is there; on a shorter text this substr would
    // throw.
    const std::string fatal = result.err.substr(prefix.size());
    const std::regex line("time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\" level=fatal msg=\"Failed executing\" error=\"(.*)\"\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(fatal, match, line)) << fatal;
    EXPECT_EQ(match[1].str(), quotedReason);
  }
}

class InitConfigTest : public ::testing::Test {
 protected:
  settings::Settings settingsWith(std::map<std::string, std::string> env) {
    // The lookup keeps its own copy of the map, since the parameter is gone once the Settings is
    // returned. A name missing from the map reads as unset, not as empty.
    settings::Settings settings([env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    });
    settings::Configure(settings);
    return settings;
  }
  std::vector<std::string> lines;
  logging::Logger logger{logging::Output{.write =
                                             [this](std::string_view s) {
                                               lines.emplace_back(s);
                                               return true;
                                             },
                                         .isTerminal = [] { return false; }}};
};

// TRACE wins when both are set, and "1" counts as true. One logger serves all four cases, so each
// initConfig call has to replace the level left by the one before.
TEST_F(InitConfigTest, ThresholdFromTraceAndDebug) {
  const std::pair<std::map<std::string, std::string>, logging::Level> cases[] = {
      {{}, logging::Level::Info},
      {{{"DEBUG", "true"}}, logging::Level::Debug},
      {{{"TRACE", "1"}}, logging::Level::Trace},
      {{{"DEBUG", "true"}, {"TRACE", "true"}}, logging::Level::Trace},
  };
  for (const auto& [env, level] : cases) {
    initConfig(settingsWith(env), logger);
    EXPECT_EQ(logger.level(), level);
  }
}

TEST_F(InitConfigTest, SystemdLinesBeginWithTheLevel) {
  initConfig(settingsWith({{"SYSTEMD", "true"}}), logger);
  logger.info("Corvane Device Reconfig Server started");
  // The same logger is configured again without SYSTEMD, which must bring the timestamp back.
  initConfig(settingsWith({}), logger);
  logger.info("Shutting down");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "level=info msg=\"Corvane Device Reconfig Server started\"\n");
  EXPECT_THAT(lines[1], MatchesRegex("time=\"[-0-9T:Z+]+\" level=info msg=\"Shutting down\"\n"));
}

}  // namespace
}  // namespace corvane::app
