#pragma once

// "host:port" addresses, as written in settings and URLs.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::netclient {

struct HostPort {
  std::string host{};  // a name or an address, without the brackets of an IPv6 literal
  std::string port{};  // as written: a number or a service name
};

// The host and port of "host:port" or "[host]:port". An IPv6 literal must be
// written in brackets; the host may be empty (":25"). When the text names no
// port (no ":", or nothing after it) the port is `defaultPort`, and with no
// default that is a failure. None, with the reason after the quoted text
// ("\"localhost\" names no port"), when the text is not of this form.
std::optional<HostPort> splitHostPort(std::string_view address, std::string* reason = nullptr,
                                      std::string_view defaultPort = {});

// "host:port", or "[host]:port" when the host holds a ":" (an IPv6 literal).
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace corvane::netclient
