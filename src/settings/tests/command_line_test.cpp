#include "settings/command_line.h"

#include <gtest/gtest.h>

#include "settings/flags.h"

namespace corvane::settings {
namespace {

Settings declared() {
  Settings settings([](const std::string&) { return std::optional<std::string>(); });
  Configure(settings);
  return settings;
}

TEST(CommandLine, RefusedCommandLinesAndTheirReasons) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--lambda-url", "http://x"}, "unknown flag --lambda-url"},
      {{"--port", "70000"}, "--port: \"70000\" is above 65535"},
      {{"--port=-1"}, "--port: \"-1\" is not a whole number (decimal, or digits after 0x, 0o or 0b, or after a leading 0 for octal)"},
      {{"--port=abc"}, "--port: \"abc\" is not a whole number (decimal, or digits after 0x, 0o or 0b, or after a leading 0 for octal)"},
      {{"--debug=yes"}, "--debug: \"yes\" is neither true (1, t, T, TRUE, true, True) nor false (0, f, F, FALSE, false, False)"},
      {{"--store-url"}, "--store-url needs a value"},
      {{"-p", "1"}, "-p: flags have no single-letter forms (write --name)"},
      {{"---debug"}, "malformed flag ---debug"},
  };
  for (const auto& [args, reason] : cases) {
    Settings settings = declared();
    const auto result = parseCommandLine(settings, args);
    EXPECT_FALSE(result.commandLine) << args[0];
    EXPECT_EQ(result.error, reason);
  }
}

TEST(CommandLine, AcceptedFormsHelpAndPositionals) {
  Settings settings = declared();
  const std::vector<std::string> args = {"serve", "--debug", "false", "--store-url", "http://s:1", "--email-domain=x.io",
                                         "--", "--port=1"};
  const auto result = parseCommandLine(settings, args);
  ASSERT_TRUE(result.commandLine) << result.error;
  EXPECT_FALSE(result.commandLine->help);
  // A boolean flag takes its value only after "=": "false" is a positional argument.
  EXPECT_EQ(result.commandLine->positional, (std::vector<std::string>{"serve", "false", "--port=1"}));
  EXPECT_TRUE(settings.boolean("debug"));
  EXPECT_EQ(settings.text("store-url"), "http://s:1");
  EXPECT_EQ(settings.text("email-domain"), "x.io");
  EXPECT_EQ(settings.uint16("port"), 3000);

  for (const std::string help : {"-h", "--help"}) {
    Settings s = declared();
    const std::vector<std::string> helpArgs = {"--trace", help};
    const auto helped = parseCommandLine(s, helpArgs);
    ASSERT_TRUE(helped.commandLine);
    EXPECT_TRUE(helped.commandLine->help);
  }
}

TEST(CommandLine, UsageListsEveryFlagWithTypeUsageAndDefault) {
  EXPECT_EQ(usageText(declared(), "corvane-lambda-server"),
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
            "      --trace                      trace logging\n");
}

}  // namespace
}  // namespace corvane::settings
