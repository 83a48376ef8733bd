#pragma once

#include <boost/beast/core/string_type.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// The HTTP/1.1 side of the front: the answers it gives and the h2c upgrade test.
namespace corvane::http2_front::http1 {

// Beast's string_view as the standard one.
inline std::string_view sv(boost::beast::string_view text) { return {text.data(), text.size()}; }

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kNotFoundBody = "404 page not found\n";

// An answer after which the connection closes.
struct Refusal {
  int status;
  std::string_view reason;
  std::string_view body;
};
inline constexpr Refusal kBadRequest{400, "Bad Request", "400 Bad Request"};
inline constexpr Refusal kHeaderTooLarge{431, "Request Header Fields Too Large", "431 Request Header Fields Too Large"};
inline constexpr Refusal kBodyTooLarge{413, "Request Entity Too Large", "413 Request Entity Too Large"};

// A plain-text answer with Content-Length, Date and X-Content-Type-Options;
// "Connection: close" unless `keepAlive`. No body for a HEAD request.
std::string response(int status, std::string_view reason, std::string_view body, bool keepAlive, bool head);

// A plain-text answer with "Connection: close".
std::string closingResponse(const Refusal& refusal);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(std::time_t time);

// Whether the request asks for the h2c upgrade: HTTP/1.1, Upgrade naming
// "h2c", Connection naming "HTTP2-Settings", and one HTTP2-Settings field.
bool isH2cUpgrade(const boost::beast::http::request<boost::beast::http::string_body>& request);

// A request target in origin form: the path and query of an absolute form
// ("http://host/a?b" gives "/a?b"), anything else as is.
std::string originForm(std::string_view target);

// The path of a request target: its origin form without the query.
std::string requestPath(std::string_view target);

// Decodes base64url, with or without padding; none when it is not base64url.
std::optional<std::string> decodeBase64Url(std::string_view text);

// Whether a field of the upgrade request (name in lower case) goes into the
// HTTP/2 request of stream 1: connection-specific fields and Host (which
// becomes :authority) do not, and TE only as "trailers".
bool forwardedOnUpgrade(std::string_view name, std::string_view value);

}  // namespace corvane::http2_front::http1
