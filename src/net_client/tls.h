#pragma once

// TLS client settings: which authorities are trusted, and how a server's
// certificate is matched to the name or address dialled.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace corvane::netclient {

// The certificate authorities a client trusts.
struct ClientTrust {
  // A PEM file of authorities; empty for none.
  std::string caFile{};
  // Whether the system's trust store is trusted as well.
  bool systemStore = true;
};

// Why the trusted authorities could not be loaded.
struct TrustFailure {
  // The system's trust store, rather than the CA file, failed.
  bool systemStore = false;
  // As logs show it: "no such file or directory", "no certificate or crl found".
  std::string reason;

  bool operator==(const TrustFailure&) const = default;
};

// A client context: TLS 1.2 or later, the server's certificate chain verified
// against the authorities `trust` names. Hands over the context, or why the
// authorities could not be loaded.
std::variant<std::shared_ptr<boost::asio::ssl::context>, TrustFailure> makeClientContext(const ClientTrust& trust);

// Has the handshake of `ssl` accept only a certificate for `peer`: an IP
// address (IPv4, or IPv6 without brackets) must be among the certificate's IP
// address names; any other text is a host name, matched against its DNS names
// (a wildcard only as a whole leftmost label) and sent as the server name
// indication. Gives the reason when `peer` cannot be checked ("no name to
// verify the certificate against", "cannot verify the certificate for <peer>").
std::optional<std::string> expectPeer(SSL* ssl, const std::string& peer);

}  // namespace corvane::netclient
