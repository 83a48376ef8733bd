#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::urls {

// A parsed URL: [scheme ":"] ["//" [userinfo "@"] host] path ["?" query] ["#" fragment],
// or "scheme:opaque" when no "/" follows the scheme's colon.
//
// Reading rules, in this order:
// - a control character (below 0x20, or 0x7F) anywhere refuses the text;
// - the fragment is everything after the first "#";
// - the scheme is a letter followed by letters, digits, "+", "-" or ".", up
//   to the first ":"; it is kept in lower case;
// - the query is everything after the first "?" (a lone trailing "?" is dropped);
// - with a scheme and no "/" after its colon, the rest is the opaque part;
//   without a scheme, a first path segment holding ":" is refused (it would
//   read as a scheme);
// - "//" starts the authority, which runs to the next "/": the user
//   information ends at its last "@", the user name ends at the user
//   information's first ":", and the rest of it is the password; the host
//   keeps its ":port" and the brackets of an IPv6 literal;
// - "%XX" escapes are decoded in the user name, password, host, path and
//   fragment; the query and the opaque part are kept as written.
// An "@" anywhere after a non-empty authority is refused: it means a password
// holding "/", "?", "#" or "@" was written without percent-encoding, and
// reading it any other way would dial a host made of pieces of the password.
struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:opaque" forms without "//"
  bool hasUserinfo = false;
  std::string username;
  std::optional<std::string> password;
  std::string host;  // host and ":port" as written, escapes decoded
  std::string path;  // escapes decoded
  std::string rawQuery;
  std::string fragment;

  // The host without port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port text after the host, empty when none is written.
  std::string port() const;
  // The URL written back as text, escaped so that parse() reads the same
  // parts again.
  std::string toString() const;

  bool operator==(const Url&) const = default;
};

struct ParseResult {
  std::optional<Url> url;
  // When url is empty: what is wrong with the text, in words that never
  // quote any of it (the text may hold a password).
  std::string error;
};

ParseResult parse(std::string_view raw);

// `text` with its "%XX" escapes decoded, as parse() decodes the parts it
// decodes; none when an escape is malformed ("%" not followed by two hex digits).
std::optional<std::string> percentDecode(std::string_view text);
// The same for a query key or value, where "+" also stands for a space.
std::optional<std::string> queryDecode(std::string_view text);

// The error text for a setting or option named `name` whose value does not
// parse: "<name> is not a valid URL: <reason>".
std::string invalidUrl(std::string_view name, std::string_view reason);

// The text with the password of its user information replaced by "xxxxx";
// texts without one come back unchanged. Works on any text, URL or not: the
// user information ends at the last "@" of the text, whatever precedes it,
// and begins after the first "//" before that "@" (or at the start of the
// text when there is none); its password is everything after its first ":".
// So a password holding "/", "?", "#", "@" or a broken escape is masked whole.
std::string redactPassword(std::string_view raw);

}  // namespace corvane::urls
