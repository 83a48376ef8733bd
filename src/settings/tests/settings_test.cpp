#include "settings/settings.h"

#include <gtest/gtest.h>

#include <map>

#include "settings/command_line.h"
#include "settings/flags.h"

namespace corvane::settings {
namespace {

using Env = std::map<std::string, std::string>;

Settings makeSettings(const Env& env, std::vector<std::string> args = {}) {
  Settings settings([env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  Configure(settings);
  const auto parsed = parseCommandLine(settings, args);
  EXPECT_TRUE(parsed.commandLine) << parsed.error;
  return settings;
}

TEST(SettingsBoolean, EnvironmentSpellingsAndPrecedence) {
  struct Case {
    Env env;
    std::vector<std::string> args;
    bool debug;
  };
  const Case cases[] = {
      {{}, {}, false},
      {{{"DEBUG", "True"}}, {}, true},
      {{{"DEBUG", "1"}}, {}, true},
      {{{"DEBUG", "T"}}, {}, true},
      {{{"DEBUG", "TRUE"}}, {}, true},
      {{{"DEBUG", "yes"}}, {}, false},
      {{{"DEBUG", "on"}}, {}, false},
      {{{"DEBUG", "0"}}, {}, false},
      {{{"DEBUG", ""}}, {}, false},                    // empty counts as unset: the default
      {{{"DEBUG", "true"}}, {"--debug=false"}, false},  // the command line wins
      {{}, {"--debug"}, true},
      {{}, {"--debug=t"}, true},
      {{}, {"--debug=0"}, false},
  };
  for (const auto& c : cases) {
    const Settings settings = makeSettings(c.env, c.args);
    EXPECT_EQ(settings.boolean("debug"), c.debug)
        << "DEBUG=" << (c.env.count("DEBUG") ? c.env.at("DEBUG") : "<unset>") << " args=" << c.args.size();
  }
}

TEST(SettingsUint16, EnvironmentAndFlagNotations) {
  struct Case {
    Env env;
    std::vector<std::string> args;
    std::uint16_t port;
  };
  const Case cases[] = {
      {{}, {}, 3000},
      {{{"PORT", ""}}, {}, 3000},
      {{{"PORT", "8080"}}, {}, 8080},
      {{{"PORT", "not-a-number"}}, {}, 0},
      {{{"PORT", "70000"}}, {}, 4464},
      {{{"PORT", "-1"}}, {}, 0},
      {{{"PORT", "+42"}}, {}, 42},
      {{{"PORT", "0x1F"}}, {}, 31},
      {{{"PORT", "0o17"}}, {}, 15},
      {{{"PORT", "0b101"}}, {}, 5},
      {{{"PORT", "010"}}, {}, 8},
      {{{"PORT", "08"}}, {}, 0},
      {{{"PORT", "3000.00"}}, {}, 3000},
      {{{"PORT", "99999999999999999999"}}, {}, 0},
      {{{"PORT", "8080"}}, {"--port", "9090"}, 9090},
      {{}, {"--port=0x10"}, 16},
      {{}, {"--port", "0"}, 0},
      {{}, {"--port", "65535"}, 65535},
      {{}, {"--port=017"}, 15},
  };
  for (const auto& c : cases) {
    const Settings settings = makeSettings(c.env, c.args);
    EXPECT_EQ(settings.uint16("port"), c.port) << (c.env.count("PORT") ? c.env.at("PORT") : "") << " "
                                               << (c.args.empty() ? "" : c.args.back());
  }
}

TEST(SettingsText, KeysWithoutFlagsComeFromTheEnvironmentOnly) {
  const Settings settings = makeSettings({{"LAMBDA_URL", "http://lambda:9000"}, {"STORE_URL", "http://env:1"}},
                                         {"--store-url", "http://flag:2"});
  EXPECT_EQ(settings.text("lambda-url"), "http://lambda:9000");
  EXPECT_EQ(settings.text("store-url"), "http://flag:2");
  EXPECT_EQ(settings.text("email-domain"), "");
  EXPECT_EQ(Settings::environmentName("sendgrid-password"), "SENDGRID_PASSWORD");
}

TEST(SettingsListing, SortedResolvedValuesWithSecretsMasked) {
  const Settings settings = makeSettings(
      {{"SENDGRID_PASSWORD", "hunter2"}, {"SMTP_URL", "smtp://ops:s3cret@mail.example.com:587"}, {"TRACE", "yes"},
       {"PORT", "70000"}},
      {"--debug", "--store-url=http://store:9090"});
  EXPECT_EQ(settings.listing(),
            "map[debug:true email-domain: port:70000 sendgrid-password:xxxxx sendgrid-username: "
            "smtp-url:smtp://ops:xxxxx@mail.example.com:587 store-url:http://store:9090 systemd:false trace:yes]");
  EXPECT_EQ(makeSettings({}, {"--port=0x10"}).listing(),
            "map[debug:false email-domain: port:16 sendgrid-password: sendgrid-username: smtp-url: store-url: "
            "systemd:false trace:false]");
}

TEST(SettingsListing, MasksThePasswordOfEveryUrlWhateverItHolds) {
  // Passwords holding characters that end the user information of a
  // well-formed URL, a broken escape, and a one-letter one.
  const std::string passwords[] = {"st0re#pw", "a?b", "a/b", "p@ss", "x:y", "%zz", "q", "#?/@:%"};
  for (const std::string& password : passwords) {
    const Settings settings =
        makeSettings({{"STORE_URL", "http://storeuser:" + password + "@store:9090/v1"}},
                     {"--smtp-url=smtp://ops:" + password + "@mail.example.com:587", "--sendgrid-password=" + password});
    EXPECT_EQ(settings.listing(),
              "map[debug:false email-domain: port:3000 sendgrid-password:xxxxx sendgrid-username: "
              "smtp-url:smtp://ops:xxxxx@mail.example.com:587 store-url:http://storeuser:xxxxx@store:9090/v1 "
              "systemd:false trace:false]")
        << password;
  }
}

}  // namespace
}  // namespace corvane::settings
