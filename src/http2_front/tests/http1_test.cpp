/*
 * Runs tables of cases through the HTTP/1.x helpers that work on plain strings and Beast requests,
 * with no socket opened. The cases follow a request from its target, through the decision whether
 * it upgrades to h2c and the decoding of its settings, to the fields that go on to the upgraded
 * stream. The last test fixes the text of the answers that are written as HTTP/1.1. Each loop
 * streams its input or case name into the expectation, so a failure names the row it came from.
 */
#include "http2_front/http1.h"

#include <gmock/gmock.h>

namespace corvane::http2_front::http1 {
namespace {

namespace http = boost::beast::http;

TEST(Http1Test, RequestTargetsGiveTheirOriginFormAndPath) {
  const struct {
    std::string target;
    std::string origin;
    std::string path;
  } cases[] = {
      {"/corvane.reconfig.v1.Reconfig/Noop", "/corvane.reconfig.v1.Reconfig/Noop",
       "/corvane.reconfig.v1.Reconfig/Noop"},
      {"/a/b?x=1&y=2", "/a/b?x=1&y=2", "/a/b"},
      {"http://host:3000/a/b?x=1", "/a/b?x=1", "/a/b"},
      {"http://host:3000", "/", "/"},
      {"http://host?x", "/?x", "/"},
      {"*", "*", "*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(originForm(c.target), c.origin) << c.target;
    EXPECT_EQ(requestPath(c.target), c.path) << c.target;
  }
}

TEST(Http1Test, Base64UrlDecodesWithOrWithoutPadding) {
  const struct {
    std::string text;
    // An empty optional means the text is refused, which differs from empty text: that decodes
    // successfully to no bytes.
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"AAMAAABk", std::string("\x00\x03\x00\x00\x00\x64", 6)},  // SETTINGS_MAX_CONCURRENT_STREAMS 100
      {"AAMAAABkAAQAAP__", std::string("\x00\x03\x00\x00\x00\x64\x00\x04\x00\x00\xff\xff", 12)},
      {"_-8", std::string("\xff\xef", 2)},
      {"_-8=", std::string("\xff\xef", 2)},
      {"AAMAAABk*", std::nullopt},  // not in the alphabet
      {"AAMAAABk+", std::nullopt},  // standard base64, not base64url
      {"A", std::nullopt},          // a lone sextet
  };
  // Each character carries 6 bits, so the 8 of "AAMAAABk" give 6 bytes. "_-8" gives 18 bits, of
  // which 16 become ff ef and the last two are dropped; a single character cannot fill a byte. The
  // expected strings with zero bytes need their explicit lengths, or they would end at the first
  // zero.
  for (const auto& c : cases) EXPECT_EQ(decodeBase64Url(c.text), c.bytes) << c.text;
}

http::request<http::string_body> request(int version, const std::vector<std::pair<std::string, std::string>>& fields) {
  http::request<http::string_body> r(http::verb::get, "/", version);
  // insert keeps an earlier field of the same name where set would replace it; the cases with
  // repeated Connection or HTTP2-Settings fields depend on that.
  for (const auto& [name, value] : fields) r.insert(name, value);
  return r;
}

TEST(Http1Test, OnlyAProperH2cUpgradeRequestUpgrades) {
  const struct {
    std::string name;
    // Beast's form of the version: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    int version;
    std::vector<std::pair<std::string, std::string>> fields;
    bool upgrade;
  } cases[] = {
      {"curl's",
       11,
       {{"Connection", "Upgrade, HTTP2-Settings"}, {"Upgrade", "h2c"}, {"HTTP2-Settings", "AAMAAABk"}},
       true},
      {"tokens in any case, fields repeated",
       11,
       {{"connection", "keep-alive"},
        {"connection", "upgrade, http2-settings"},
        {"upgrade", "websocket, H2C"},
        {"http2-settings", ""}},
       true},
      {"HTTP/1.0",
       10,
       {{"Connection", "Upgrade, HTTP2-Settings"}, {"Upgrade", "h2c"}, {"HTTP2-Settings", "AAMAAABk"}},
       false},
      {"no HTTP2-Settings field", 11, {{"Connection", "Upgrade, HTTP2-Settings"}, {"Upgrade", "h2c"}}, false},
      {"two HTTP2-Settings fields",
       11,
       {{"Connection", "Upgrade, HTTP2-Settings"},
        {"Upgrade", "h2c"},
        {"HTTP2-Settings", "AAMAAABk"},
        {"HTTP2-Settings", "AAMAAABk"}},
       false},
      {"Connection without HTTP2-Settings",
       11,
       {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}, {"HTTP2-Settings", "AAMAAABk"}},
       false},
      {"upgrade to TLS HTTP/2",
       11,
       {{"Connection", "Upgrade, HTTP2-Settings"}, {"Upgrade", "h2"}, {"HTTP2-Settings", "AAMAAABk"}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(isH2cUpgrade(request(c.version, c.fields)), c.upgrade) << c.name;
}

TEST(Http1Test, ConnectionSpecificFieldsStayOffTheUpgradedStream) {
  const struct {
    std::string name;
    std::string value;
    bool forwarded;
  } cases[] = {
      {"content-type", "application/grpc", true},
      {"user-agent", "curl/7.88.1", true},
      {"content-length", "5", true},
      {"te", "trailers", true},
      {"te", "gzip", false},
      {"connection", "Upgrade, HTTP2-Settings", false},
      {"upgrade", "h2c", false},
      {"http2-settings", "AAMAAABk", false},
      {"keep-alive", "timeout=5", false},
      {"proxy-connection", "keep-alive", false},
      {"transfer-encoding", "chunked", false},
      {"host", "a", false},
      {"expect", "100-continue", false},
  };
  // For te the value decides as well as the name: "trailers" passes and "gzip" does not.
  for (const auto& c : cases) EXPECT_EQ(forwardedOnUpgrade(c.name, c.value), c.forwarded) << c.name << ": " << c.value;
}

TEST(Http1Test, AnswersAreGoStylePlainText) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // This answer has no Content-Length, so the end of the connection marks the end of its body.
  EXPECT_EQ(closingResponse(kHeaderTooLarge),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  const std::string answer = response(404, "Not Found", kNotFoundBody, false, false);
  // The pattern must match the whole answer, so an extra or reordered field fails. Only the date
  // is left open, since it follows the clock; the length 19 counts the body's 18 characters and
  // its newline.
  EXPECT_THAT(answer, ::testing::MatchesRegex(
                          "HTTP/1\\.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "X-Content-Type-Options: nosniff\r\nDate: [A-Za-z]{3}, [0-9]{2} [A-Za-z]{3} [0-9]{4} "
                          "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
                          "404 page not found\n"));
}

}  // namespace
}  // namespace corvane::http2_front::http1
