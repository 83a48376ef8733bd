/*
 * Splits URL text into decoded parts and writes such parts back as text. parse() cuts off the
 * fragment, then the scheme, then the query, and reads the rest as an opaque part or as an
 * authority and path; parseAuthority() hands the host on to parseHost(). Delimiters are sought in
 * the text as written and decoding comes after, so an escaped delimiter ends up as data.
 * Url::toString() goes the other way and escapes what parse() would take for structure. Failures
 * travel up as a reason string, and parse() then drops the half-filled Url.
 */
#include "urls/url.h"

#include <algorithm>

namespace corvane::urls {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes "%XX" escapes, and "+" as a space when `plusIsSpace`; none when an
// escape is malformed.
std::optional<std::string> decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out += ' ';
      continue;
    }
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    // The loop's own step passes the third character. Output is not scanned again, so "%2541"
    // becomes "%41", not "A".
    i += 2;
  }
  return out;
}

std::string malformedEscapeIn(std::string_view part) {
  return "it holds a malformed percent-escape in its " + std::string(part);
}

bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// No port and a bare ":" both pass, since isDigits() holds for the empty text.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  return port[0] == ':' && isDigits(port.substr(1));
}

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isSubDelimiter(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// The characters user information may hold as written: unreserved ones,
// sub-delimiters, ":", "@" and the "%" of escapes.
bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '%'; });
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// count as below 0x20.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

std::optional<std::string> parseHost(std::string_view host, std::string* reason) {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) {
      *reason = "its host opens an IPv6 literal with \"[\" but has no \"]\"";
      return std::nullopt;
    }
    if (!validOptionalPort(host.substr(close + 1))) {
      *reason = "the port after its host is not a number";
      return std::nullopt;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      *reason = "the port after its host is not a number";
      return std::nullopt;
    }
  }
  // Decoding comes after the port check, so "a%3Ab" has no port to check and yields the host
  // "a:b".
  auto decoded = percentDecode(host);
  if (!decoded) *reason = malformedEscapeIn("host");
  return decoded;
}

// Fills in the host, then the user information. On false, `reason` is set and `url` may be partly
// filled, so the caller must drop it. The host is read first, so its fault is the one reported
// when both are bad.
bool parseAuthority(std::string_view authority, Url& url, std::string* reason) {
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), reason);
  if (!host) return false;
  url.host = *host;
  if (at == std::string_view::npos) return true;
  const auto userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    *reason = "its user information holds a character that must be percent-encoded";
    return false;
  }
  url.hasUserinfo = true;
  const auto colon = userinfo.find(':');
  auto user = percentDecode(userinfo.substr(0, colon));
  std::optional<std::string> password;
  // Stays absent without a colon: "u@h" has no password, while "u:@h" has an empty one. toString()
  // needs the difference to write the colon back.
  if (colon != std::string_view::npos) password = percentDecode(userinfo.substr(colon + 1));
  if (!user || (colon != std::string_view::npos && !password)) {
    *reason = malformedEscapeIn("user information");
    return false;
  }
  url.username = *user;
  url.password = password;
  return true;
}

// Appends `s` with every byte that `keep` refuses written as "%XX".
template <typename Keep>
void appendEscaped(std::string& out, std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (keep(c)) {
      out += c;
      continue;
    }
    // Unsigned, since a negative char would give a negative index into kHex; 0xC3 gives 12 and 3,
    // so "%C3".
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
}

// Bytes that read back as themselves in a path or fragment.
bool keepInPathOrFragment(char c) {
  return !isControl(c) && c != ' ' && c != '%' && c != '?' && c != '#' && c != '@' &&
         static_cast<unsigned char>(c) < 0x80;
}

void appendHost(std::string& out, std::string_view host) {
  auto keep = [](char c) {
    return !isControl(c) && c != ' ' && c != '%' && c != '/' && c != '?' && c != '#' && c != '@' && c != ':' &&
           c != '[' && static_cast<unsigned char>(c) < 0x80;
  };
  // The host's own structure stays as written: the brackets of an IPv6
  // literal with the colons inside them, and the ":port" after it.
  std::string_view port;
  std::string_view name = host;
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close != std::string_view::npos && validOptionalPort(host.substr(close + 1))) {
      out += '[';
      appendEscaped(out, host.substr(1, close - 1), [&](char c) { return c == ':' || c == '[' || keep(c); });
      out += host.substr(close);
      return;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos &&
                                                  validOptionalPort(host.substr(colon))) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  // A colon that starts no valid port is escaped: host "a:b" becomes "a%3Ab", as parse() would
  // refuse ":b" as a port. A "[" without its "]" also ends up here and becomes "%5B".
  appendEscaped(out, name, keep);
  out += port;
}

}  // namespace

std::string Url::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const auto close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  const auto colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string Url::port() const {
  std::string_view h = host;
  const auto close = h.rfind(']');
  const auto colon = h.rfind(':');
  // A colon before the "]" belongs to the IPv6 literal: "[::1]" has its last colon at 2 and its
  // bracket at 4, so no port, while "[::1]:80" gives "80".
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty() || (!scheme.empty() && !hasUserinfo && host.empty() && path.empty() && rawQuery.empty() &&
                          fragment.empty())) {
    out += opaque;
  } else {
    const bool authority = hasUserinfo || !host.empty() || (!scheme.empty() && path.starts_with("//"));
    if (authority) {
      out += "//";
      if (hasUserinfo) {
        auto keepInUser = [](char c) { return isUnreserved(c) || isSubDelimiter(c); };
        appendEscaped(out, username, keepInUser);
        if (password) {
          out += ':';
          // The user name ends at the first ":", so its own colons are escaped above; later ones
          // can only belong to the password and stay.
          appendEscaped(out, *password, [&](char c) { return c == ':' || keepInUser(c); });
        }
        out += '@';
      }
      appendHost(out, host);
    }
    std::string_view rest = path;
    if (!authority && rest.starts_with("//")) {
      // Without an authority, "//" would start one: the second "/" is escaped.
      out += "/%2F";
      rest.remove_prefix(2);
    } else if (!authority && scheme.empty()) {
      // Without a scheme or an authority, a colon in the first segment would
      // read as a scheme's.
      const std::string_view firstSegment = rest.substr(0, rest.find('/'));
      appendEscaped(out, firstSegment, [](char c) { return c != ':' && keepInPathOrFragment(c); });
      rest.remove_prefix(firstSegment.size());
    }
    appendEscaped(out, rest, keepInPathOrFragment);
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) {
    out += '#';
    appendEscaped(out, fragment, keepInPathOrFragment);
  }
  return out;
}

ParseResult parse(std::string_view raw) {
  auto fail = [](std::string reason) { return ParseResult{std::nullopt, std::move(reason)}; };
  if (std::any_of(raw.begin(), raw.end(), isControl)) return fail("it holds a control character");
  Url url;
  std::string_view rest = raw;
  // The fragment goes first, so that a ":", "/" or "?" inside it is not read as structure by the
  // steps below.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = percentDecode(rest.substr(hash + 1));
    if (!fragment) return fail(malformedEscapeIn("fragment"));
    url.fragment = *fragment;
    rest = rest.substr(0, hash);
  }

  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("it has no scheme before its first colon");
      url.scheme = std::string(rest.substr(0, i));
      std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                     [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); });
      rest = rest.substr(i + 1);
    }
    break;
  }

  // With an earlier "?" the trailing one is data: "a?b?" gives the query "b?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return {url, ""};
    }
    const auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fail("it has no scheme, and its first path segment holds a colon (write scheme://host:port)");
    }
  }

  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    // `rest` is a prefix of what follows the scheme, so its "//" stands at
    // the same place in the whole text.
    const std::size_t authorityBegin = static_cast<std::size_t>(rest.data() - raw.data()) + 2;
    const std::size_t authorityEnd = std::min(raw.find_first_of("/?#", authorityBegin), raw.size());
    if (authorityEnd > authorityBegin && raw.find('@', authorityEnd) != std::string_view::npos) {
      return fail("an \"@\" follows its host: a password holding \"/\", \"?\", \"#\" or \"@\" must be percent-encoded");
    }
    std::string_view authority = rest.substr(2);
    const auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string reason;
    if (!parseAuthority(authority, url, &reason)) return fail(reason);
  }
  auto path = percentDecode(rest);
  if (!path) return fail(malformedEscapeIn("path"));
  url.path = *path;
  return {url, ""};
}

std::optional<std::string> percentDecode(std::string_view text) { return decode(text, /*plusIsSpace=*/false); }

std::optional<std::string> queryDecode(std::string_view text) { return decode(text, /*plusIsSpace=*/true); }

std::string invalidUrl(std::string_view name, std::string_view reason) {
  return std::string(name) + " is not a valid URL: " + std::string(reason);
}

std::string redactPassword(std::string_view raw) {
  const auto at = raw.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  const auto slashes = raw.find("//");
  const std::size_t begin = slashes != std::string_view::npos && slashes < at ? slashes + 2 : 0;
  const auto colon = raw.substr(begin, at - begin).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, begin + colon + 1)) + "xxxxx" + std::string(raw.substr(at));
}

}  // namespace corvane::urls
