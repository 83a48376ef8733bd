#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace corvane::smtp {

// PLAIN authentication (RFC 4616) with an empty authorisation identity.
struct PlainAuth {
  std::string username{};
  std::string password{};
  // The server name the credentials are meant for; they are sent only when
  // the dialled host name equals it.
  std::string host{};
};

struct Options {
  // Bounds name resolution and the TCP connect together.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  // Bounds each step after connecting: reading the greeting, sending one
  // command and reading its whole reply, the TLS handshake, sending the
  // message text and reading its reply.
  std::chrono::milliseconds ioTimeout = std::chrono::seconds(30);
  // PEM file of the certificate authorities trusted for STARTTLS; empty means
  // the system's trust store.
  std::string caFile{};
};

// One message handed to one SMTP server.
struct Envelope {
  // "host:port" or "[ipv6]:port"; the host part is the dialled host name.
  std::string address{};
  PlainAuth auth{};
  std::string from{};
  std::string to{};
  // The message text; lines are sent with CRLF endings and dot-stuffed.
  std::string message{};
};

// Runs one SMTP transaction: greeting, EHLO (HELO when EHLO is refused),
// STARTTLS when offered (TLS 1.2 or later, the certificate verified for the
// dialled host name), AUTH PLAIN, MAIL FROM, RCPT TO, DATA and QUIT.
// Credentials go only over TLS, or in the clear only to "localhost",
// "127.0.0.1" or "::1", and only when the dialled name is `auth.host`.
// Gives none on success, else a local Error whose text never holds the
// password it was given. Never throws.
[[nodiscard]] std::optional<Error> sendMail(const Envelope& envelope, const Options& options = {});

// The message text as it goes on the wire after DATA, the final "." line
// included: a dot at the start of a line doubled, a bare LF sent as CRLF, an
// existing CRLF kept, and a line end added when the text does not end with one.
std::string encodeData(std::string_view message);

}  // namespace corvane::smtp
