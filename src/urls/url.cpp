#include "urls/url.h"

#include <algorithm>

namespace corvane::urls {
namespace {

struct Failure {
  std::string reason;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::optional<std::string> unescape(std::string_view s, std::string* reason) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
      *reason = "invalid URL escape \"" + std::string(bad) + "\"";
      return std::nullopt;
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host, std::string* reason) {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) {
      *reason = "missing ']' in host";
      return std::nullopt;
    }
    const auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      *reason = "invalid port \"" + std::string(colonPort) + "\" after host";
      return std::nullopt;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      *reason = "invalid port \"" + std::string(colonPort) + "\" after host";
      return std::nullopt;
    }
  }
  return unescape(host, reason);
}

bool parseAuthority(std::string_view authority, Url& url, std::string* reason) {
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), reason);
  if (!host) return false;
  url.host = *host;
  if (at == std::string_view::npos) return true;
  const auto userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    *reason = "net/url: invalid userinfo";
    return false;
  }
  url.hasUserinfo = true;
  const auto colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), reason);
  if (!user) return false;
  url.username = *user;
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), reason);
    if (!password) return false;
    url.password = *password;
  }
  return true;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Where the user information of a "scheme://userinfo@host/..." text lies.
struct UserinfoSpan {
  std::size_t begin = 0;
  std::size_t end = 0;  // index of the '@'
};
std::optional<UserinfoSpan> findUserinfo(std::string_view raw) {
  const auto slashes = raw.find("//");
  if (slashes == std::string_view::npos) return std::nullopt;
  const std::size_t begin = slashes + 2;
  std::size_t stop = raw.find_first_of("/?#", begin);
  if (stop == std::string_view::npos) stop = raw.size();
  const auto at = raw.substr(begin, stop - begin).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return UserinfoSpan{begin, begin + at};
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
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return "";
  return std::string(h.substr(colon + 1));
}

ParseResult parse(std::string_view raw) {
  auto fail = [raw](std::string reason) {
    return ParseResult{std::nullopt, "parse " + quoted(redactPassword(raw)) + ": " + reason};
  };
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("net/url: invalid control character in URL");
  }
  Url url;
  std::string_view rest = raw;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    std::string reason;
    auto fragment = unescape(rest.substr(hash + 1), &reason);
    if (!fragment) return fail(reason);
    url.fragment = *fragment;
    rest = rest.substr(0, hash);
  }

  // scheme: a letter, then letters, digits, "+", "-" or "."; up to the first ':'
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      url.scheme = std::string(rest.substr(0, i));
      std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                     [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); });
      rest = rest.substr(i + 1);
    }
    break;
  }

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
    if (segment.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }

  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string reason;
    if (!parseAuthority(authority, url, &reason)) return fail(reason);
  }
  std::string reason;
  auto path = unescape(rest, &reason);
  if (!path) return fail(reason);
  url.path = *path;
  return {url, ""};
}

std::string redactPassword(std::string_view raw) {
  const auto span = findUserinfo(raw);
  if (!span) return std::string(raw);
  const auto userinfo = raw.substr(span->begin, span->end - span->begin);
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, span->begin + colon + 1)) + "xxxxx" + std::string(raw.substr(span->end));
}

std::string withoutUserinfo(std::string_view raw) {
  const auto span = findUserinfo(raw);
  if (!span) return std::string(raw);
  return std::string(raw.substr(0, span->begin)) + std::string(raw.substr(span->end + 1));
}

}  // namespace corvane::urls
