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

TEST(UrlParse, RefusesMalformedTextsInWordsThatQuoteNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:3000", "it has no scheme, and its first path segment holds a colon (write scheme://host:port)"},
      {":3000", "it has no scheme before its first colon"},
      {"http://host:port", "the port after its host is not a number"},
      {"http://[::1", "its host opens an IPv6 literal with \"[\" but has no \"]\""},
      {"redis://u:topsecret@h:x/", "the port after its host is not a number"},
      {"http://h/%zz", "it holds a malformed percent-escape in its path"},
      {"http://h/#%zz", "it holds a malformed percent-escape in its fragment"},
      {"http://h%zz/", "it holds a malformed percent-escape in its host"},
      {"redis://u:p%zzw@h/0", "it holds a malformed percent-escape in its user information"},
      {"redis://u:p w@h/0", "its user information holds a character that must be percent-encoded"},
      {"http://h/\n", "it holds a control character"},
      // a password holding "/", "?", "#" or "@" unescaped
      {"redis://u:pa/ss@h:6379/0", "an \"@\" follows its host: a password holding \"/\", \"?\", \"#\" or \"@\" must "
                                   "be percent-encoded"},
      {"redis://u:pa?ss@h:6379/0", "an \"@\" follows its host: a password holding \"/\", \"?\", \"#\" or \"@\" must "
                                   "be percent-encoded"},
      {"redis://u:pa#ss@h:6379/0", "an \"@\" follows its host: a password holding \"/\", \"?\", \"#\" or \"@\" must "
                                   "be percent-encoded"},
      {"http://u:12/x@store:3001", "an \"@\" follows its host: a password holding \"/\", \"?\", \"#\" or \"@\" must "
                                   "be percent-encoded"},
  };
  for (const auto& [raw, error] : cases) {
    const ParseResult result = parse(raw);
    EXPECT_FALSE(result.url) << raw;
    EXPECT_EQ(result.error, error) << raw;
  }
}

TEST(UrlParse, AcceptsAtSignsWhereTheyCannotBePartOfAPassword) {
  const std::pair<std::string, std::string> cases[] = {
      // no authority: a socket path may hold "@"
      {"unix:///run/redis@6379.sock", "/run/redis@6379.sock"},
      // a user name holding "@" before the user information's last "@"
      {"smtp://me@example.com:pw@mail:587", ""},
  };
  for (const auto& [raw, path] : cases) {
    const ParseResult result = parse(raw);
    ASSERT_TRUE(result.url) << raw << ": " << result.error;
    EXPECT_EQ(result.url->path, path) << raw;
  }
  EXPECT_EQ(parse("smtp://me@example.com:pw@mail:587").url->username, "me@example.com");
}

TEST(UrlFormat, WritesTextThatReadsBackToTheSameParts) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://store:9090", "http://store:9090"},
      {"grpc://u:p%40ss@store.local:9090/x/y?a=b#f", "grpc://u:p%40ss@store.local:9090/x/y?a=b#f"},
      {"redis://:p%2F%3F%23%25:w@h:6379/0", "redis://:p%2F%3F%23%25:w@h:6379/0"},
      {"http://[::1]:3000/a%20b", "http://[::1]:3000/a%20b"},
      {"localhost:3000", "localhost:3000"},
      {"a%3Ab/c", "a%3Ab/c"},
      {"http:///x", "http:/x"},
      {"http:////x", "http:////x"},
      {"///x", "/%2F/x"},
      // no authority, and a path that starts with "//" once decoded
      {"/%2F%FEF/-1@", "/%2F%FEF/-1%40"},
      {"http://a%3Ab", "http://a%3Ab"},
      {"HTTP:", "http:"},
      {"http:?q", "http:?q"},
      {"unix:///run/r@1.sock", "unix:/run/r%401.sock"},
  };
  for (const auto& [raw, formatted] : cases) {
    const ParseResult first = parse(raw);
    ASSERT_TRUE(first.url) << raw << ": " << first.error;
    EXPECT_EQ(first.url->toString(), formatted) << raw;
    const ParseResult again = parse(first.url->toString());
    ASSERT_TRUE(again.url) << formatted << ": " << again.error;
    EXPECT_EQ(*again.url, *first.url) << raw;
  }
}

TEST(UrlRedaction, MasksThePasswordWhateverItHolds) {
  const std::pair<std::string, std::string> cases[] = {
      {"smtp://user:pass@mail:587", "smtp://user:xxxxx@mail:587"},
      {"smtp://user@mail:587", "smtp://user@mail:587"},
      {"redis://:p:w@h/0", "redis://:xxxxx@h/0"},
      // characters that end the user information in a well-formed URL
      {"redis://u:p#w@h:6379/0", "redis://u:xxxxx@h:6379/0"},
      {"redis://u:p?w@h:6379/0", "redis://u:xxxxx@h:6379/0"},
      {"redis://u:p/w@h:6379/0", "redis://u:xxxxx@h:6379/0"},
      {"redis://u:p@w@h:6379/0", "redis://u:xxxxx@h:6379/0"},
      {"redis://u:p%zz@h:6379/0", "redis://u:xxxxx@h:6379/0"},
      {"redis://u:#?/@:%@h", "redis://u:xxxxx@h"},
      // no "//": the user information starts the text
      {"admin:secret@store:3001", "admin:xxxxx@store:3001"},
      // an "@" after the host is taken as the end of the user information:
      // more is masked than needed, never less
      {"smtp://mail:587/p@th", "smtp://mail:xxxxx@th"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [raw, redacted] : cases) EXPECT_EQ(redactPassword(raw), redacted) << raw;
}

TEST(UrlDecoding, DecodesEscapesAndInQueriesPlusSigns) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;  // by percentDecode
    std::optional<std::string> query;    // by queryDecode
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"p%40ss%2Fw%3f%23%25", "p@ss/w?#%", "p@ss/w?#%"},
      {"a+b%2Bc", "a+b+c", "a b+c"},
      {"%00%ff", std::string("\0\xff", 2), std::string("\0\xff", 2)},
      {"%", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"x%4g", std::nullopt, std::nullopt},
      {"%%41", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentDecode(c.text), c.decoded) << c.text;
    EXPECT_EQ(queryDecode(c.text), c.query) << c.text;
  }
}

}  // namespace
}  // namespace corvane::urls
