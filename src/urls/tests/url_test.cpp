#include "urls/url.h"

#include <gtest/gtest.h>

namespace corvane::urls {
namespace {

TEST(UrlParse, ReadsTheFormsPeersAreWrittenIn) {
  struct Case {
    std::string raw;
    std::string scheme, host, hostname, port, path, query, opaque;
    bool hasUserinfo;
    std::string username;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"http://store:9090", "http", "store:9090", "store", "9090", "", "", "", false, "", std::nullopt},
      {"grpc://u:p%40ss@store.local:9090/x/y?a=b", "grpc", "store.local:9090", "store.local", "9090", "/x/y", "a=b",
       "", true, "u", "p@ss"},
      {"redis://:secret@localhost:6379/2", "redis", "localhost:6379", "localhost", "6379", "/2", "", "", true, "",
       "secret"},
      {"redis://user@h", "redis", "h", "h", "", "", "", "", true, "user", std::nullopt},
      {"REDIS-SENTINEL://127.0.0.1:26379/mymaster", "redis-sentinel", "127.0.0.1:26379", "127.0.0.1", "26379",
       "/mymaster", "", "", false, "", std::nullopt},
      {"unix:///run/redis.sock", "unix", "", "", "", "/run/redis.sock", "", "", false, "", std::nullopt},
      {"http://[::1]:3000/", "http", "[::1]:3000", "::1", "3000", "/", "", "", false, "", std::nullopt},
      // a scheme, a colon and a port without "//": no host at all
      {"localhost:3000", "localhost", "", "", "", "", "", "3000", false, "", std::nullopt},
      {"/just/a/path", "", "", "", "", "/just/a/path", "", "", false, "", std::nullopt},
      {"smtp://mail.example.com", "smtp", "mail.example.com", "mail.example.com", "", "", "", "", false, "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const ParseResult result = parse(c.raw);
    ASSERT_TRUE(result.url) << c.raw << ": " << result.error;
    const Url& url = *result.url;
    EXPECT_EQ(url.scheme, c.scheme) << c.raw;
    EXPECT_EQ(url.host, c.host) << c.raw;
    EXPECT_EQ(url.hostname(), c.hostname) << c.raw;
    EXPECT_EQ(url.port(), c.port) << c.raw;
    EXPECT_EQ(url.path, c.path) << c.raw;
    EXPECT_EQ(url.rawQuery, c.query) << c.raw;
    EXPECT_EQ(url.opaque, c.opaque) << c.raw;
    EXPECT_EQ(url.hasUserinfo, c.hasUserinfo) << c.raw;
    EXPECT_EQ(url.username, c.username) << c.raw;
    EXPECT_EQ(url.password, c.password) << c.raw;
  }
}

TEST(UrlParse, RefusesMalformedTextsWithoutShowingPasswords) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:3000", "parse \"127.0.0.1:3000\": first path segment in URL cannot contain colon"},
      {":3000", "parse \":3000\": missing protocol scheme"},
      {"http://host:port", "parse \"http://host:port\": invalid port \":port\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"redis://u:topsecret@h:x/", "parse \"redis://u:xxxxx@h:x/\": invalid port \":x\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\n", "parse \"http://h/\n\": net/url: invalid control character in URL"},
  };
  for (const auto& [raw, error] : cases) {
    const ParseResult result = parse(raw);
    EXPECT_FALSE(result.url) << raw;
    EXPECT_EQ(result.error, error);
  }
}

TEST(UrlRedaction, MasksOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"smtp://user:pass@mail:587", "smtp://user:xxxxx@mail:587"},
      {"smtp://user@mail:587", "smtp://user@mail:587"},
      {"smtp://mail:587/p@th", "smtp://mail:587/p@th"},
      {"redis://:p:w@h/0", "redis://:xxxxx@h/0"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [raw, redacted] : cases) EXPECT_EQ(redactPassword(raw), redacted);
  EXPECT_EQ(withoutUserinfo("http://u:p@store:9090/x?y"), "http://store:9090/x?y");
  EXPECT_EQ(withoutUserinfo("http://store:9090"), "http://store:9090");
}

}  // namespace
}  // namespace corvane::urls
