/*
 * Splits and joins host and port texts. splitHostPort completes a text without a port from the
 * default, then leaves all checking to split, which looks for the last colon and rejects stray
 * brackets and colons.
 */
#include "net_client/host_port.h"

namespace corvane::netclient {
namespace {

// Reads "host:port" or "[host]:port" strictly; `written` is the text the
// reason quotes.
std::optional<HostPort> split(std::string_view address, std::string_view written, std::string* reason) {
  const auto fail = [&](std::string_view why) -> std::optional<HostPort> {
    if (reason) *reason = "\"" + std::string(written) + "\" " + std::string(why);
    return std::nullopt;
  };
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("names no port");
  std::string_view host;
  std::size_t hostEnd = 0;  // where "]" may no longer appear before
  // A colon was found, so the text is not empty and front() is valid.
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return fail("lacks the ']' closing its IPv6 literal");
    if (close + 1 == address.size()) return fail("names no port");
    // The last colon must follow the bracket directly: "[::1]:25:3" has too many colons, and
    // "[::1]25" names no port.
    if (close + 1 != colon) {
      return fail(address[close + 1] == ':' ? "has too many colons (write [host]:port)" : "names no port");
    }
    host = address.substr(1, close - 1);
    hostEnd = close + 1;
    if (address.find('[', 1) != std::string_view::npos) return fail("has a '[' that does not open an IPv6 literal");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("has too many colons (write [host]:port)");
    if (address.find('[') != std::string_view::npos) return fail("has a '[' that does not open an IPv6 literal");
  }
  // For "[::1]:25" the search starts at index 5, past the closing bracket; without brackets it
  // starts at 0.
  if (address.find(']', hostEnd) != std::string_view::npos) {
    return fail("has a ']' that does not close an IPv6 literal");
  }
  const std::string_view port = address.substr(colon + 1);
  if (port.empty()) return fail("names no port");
  return HostPort{std::string(host), std::string(port)};
}

// Whether the text is a host alone: no ":" at all, a ":" with nothing after
// it, or a whole bracketed literal.
bool namesNoPort(std::string_view address) {
  // An empty text returns here, so back() and front() below have a character to read.
  if (address.find(':') == std::string_view::npos) return true;
  if (address.back() == ':') return true;
  return address.front() == '[' && address.back() == ']';
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view address, std::string* reason, std::string_view defaultPort) {
  if (defaultPort.empty() || !namesNoPort(address)) return split(address, address, reason);
  std::string withPort(address);
  // With the default "25", "localhost" and "localhost:" both become "localhost:25", and an empty
  // text becomes ":25". Reasons still quote the text as it was given.
  if (withPort.empty() || withPort.back() != ':') withPort += ':';
  withPort += defaultPort;
  return split(withPort, address, reason);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace corvane::netclient
