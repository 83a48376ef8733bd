#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::urls {

// A parsed URL, read the way Go's net/url reads one: the peers' addresses in
// this system's settings are written for that reading.
struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:opaque" forms without "//"
  bool hasUserinfo = false;
  std::string username;
  std::optional<std::string> password;
  std::string host;  // host and ":port" as written
  std::string path;  // unescaped
  std::string rawQuery;
  std::string fragment;

  // The host without port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port text after the host, empty when none is written.
  std::string port() const;
};

struct ParseResult {
  std::optional<Url> url;
  std::string error;  // when url is empty: `parse "<url, password masked>": <reason>`
};

ParseResult parse(std::string_view raw);

// The text with the password of its user information replaced by "xxxxx";
// texts without one come back unchanged.
std::string redactPassword(std::string_view raw);

// The text with its whole user information ("user:password@") left out.
std::string withoutUserinfo(std::string_view raw);

}  // namespace corvane::urls
