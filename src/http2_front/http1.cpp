/*
 * Builds the HTTP/1.1 answers as complete strings and holds the tests and conversions a session
 * needs to switch to HTTP/2. A session asks isH2cUpgrade first; on yes it decodes the settings
 * with decodeBase64Url, splits the target with originForm and requestPath, and filters the fields
 * through forwardedOnUpgrade. Nothing here keeps state between calls or touches the connection.
 */
#include "http2_front/http1.h"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace corvane::http2_front::http1 {

namespace http = boost::beast::http;

namespace {

// A field may be repeated and each value may be a comma-separated list, so all occurrences are
// searched, ignoring case.
bool hasToken(const http::request<http::string_body>& request, http::field field, std::string_view token) {
  const auto [first, last] = request.equal_range(field);
  for (auto f = first; f != last; ++f) {
    for (const auto& item : http::token_list(f->value())) {
      if (boost::beast::iequals(item, boost::beast::string_view(token.data(), token.size()))) return true;
    }
  }
  return false;
}

}  // namespace

std::string response(int status, std::string_view reason, std::string_view body, bool keepAlive, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: ";
  out += kTextPlain;
  out += "\r\nX-Content-Type-Options: nosniff\r\nDate: " + httpDate(std::time(nullptr)) + "\r\n";
  // The length is that of the full body even for HEAD, where the body itself is left out below.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += body;
  return out;
}

std::string closingResponse(const Refusal& refusal) {
  std::string out = "HTTP/1.1 " + std::to_string(refusal.status) + " " + std::string(refusal.reason) + "\r\n";
  out += "Content-Type: ";
  out += kTextPlain;
  // No Content-Length is sent: the end of the connection marks the end of the body, so the caller
  // must close after writing this.
  out += "\r\nConnection: close\r\n\r\n";
  out += refusal.body;
  return out;
}

std::string httpDate(std::time_t time) {
  std::tm utc{};
  gmtime_r(&time, &utc);
  // Fixed English names, since strftime would take them from the locale. The order matches tm_wday
  // (0 is Sunday) and tm_mon (0 is January).
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays.at(static_cast<std::size_t>(utc.tm_wday)), utc.tm_mday,
                kMonths.at(static_cast<std::size_t>(utc.tm_mon)), utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

bool isH2cUpgrade(const http::request<http::string_body>& request) {
  if (request.version() != 11) return false;
  const auto settings = request.equal_range(http::field::http2_settings);
  // With none or several the request is not an upgrade, and the session answers it as plain
  // HTTP/1.1.
  if (std::distance(settings.first, settings.second) != 1) return false;
  return hasToken(request, http::field::upgrade, "h2c") && hasToken(request, http::field::connection, "HTTP2-Settings");
}

std::string originForm(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::string(target);  // "*", or not a URL at all
  const std::size_t slash = target.find_first_of("/?", scheme + 3);
  if (slash == std::string_view::npos) return "/";
  if (target[slash] == '?') return "/" + std::string(target.substr(slash));
  return std::string(target.substr(slash));
}

std::string requestPath(std::string_view target) {
  const std::string origin = originForm(target);
  return origin.substr(0, origin.find('?'));
}

std::optional<std::string> decodeBase64Url(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char ch : text) {
    int value;
    if (ch >= 'A' && ch <= 'Z') {
      value = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      value = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      value = ch - '0' + 52;
    } else if (ch == '-') {
      value = 62;
    } else if (ch == '_') {
      value = 63;
    } else {
      return std::nullopt;
    }
    // Old bits are never masked off; they shift out at the top, and at most 12 are still needed.
    // "TQ" is 19 then 16, so bits is 1232 and count 12; shifting right by 4 gives 77, "M", and the
    // 4 bits left are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  if (count >= 6) return std::nullopt;  // a lone sextet cannot end base64
  return out;
}

bool forwardedOnUpgrade(std::string_view name, std::string_view value) {
  static constexpr std::array<std::string_view, 8> kDropped{
      "connection",       "upgrade",           "http2-settings", "keep-alive",
      "proxy-connection", "transfer-encoding", "host",           "expect"};
  for (std::string_view dropped : kDropped) {
    // An exact comparison, so the caller must lower the name's case first.
    if (name == dropped) return false;
  }
  // The whole value must match: "trailers, deflate" is dropped.
  if (name == "te") return boost::beast::iequals(boost::beast::string_view(value.data(), value.size()), "trailers");
  return true;
}

}  // namespace corvane::http2_front::http1
