/*
 * Builds a client TLS context and ties one SSL object to the peer it must reach. The context only
 * demands a chain that ends at a loaded authority; whose certificate it is gets checked through
 * expectPeer, which therefore has to run on the SSL object before its handshake.
 */
#include "net_client/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstdio>

#include "net_client/client_stream.h"

namespace corvane::netclient {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

std::variant<std::shared_ptr<ssl::context>, TrustFailure> makeClientContext(const ClientTrust& trust) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_verify_mode(ssl::verify_peer);
  // With neither the system store nor a CA file, the context is still returned, but no server's
  // chain verifies.
  if (trust.systemStore) {
    error_code error;
    context->set_default_verify_paths(error);
    if (error) return TrustFailure{.systemStore = true, .reason = describe(error)};
  }
  if (!trust.caFile.empty()) {
    // Opened first so that a missing or unreadable file is named as such.
    if (std::FILE* file = std::fopen(trust.caFile.c_str(), "r"); file != nullptr) {
      std::fclose(file);
    } else {
      return TrustFailure{.reason = describe(error_code(errno, boost::system::system_category()))};
    }
    // OpenSSL's error queue belongs to the thread: emptied first, it can't pass off an older
    // failure as this one's reason.
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(context->native_handle(), trust.caFile.c_str(), nullptr) != 1) {
      const char* reason = ERR_reason_error_string(ERR_peek_last_error());
      ERR_clear_error();
      return TrustFailure{.reason = reason != nullptr ? reason : "not a PEM file of certificates"};
    }
  }
  return context;
}

std::optional<std::string> expectPeer(SSL* ssl, const std::string& peer) {
  if (peer.empty()) return "no name to verify the certificate against";
  const std::string unverifiable = "cannot verify the certificate for " + peer;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  error_code notAnAddress;
  boost::asio::ip::make_address(peer, notAnAddress);
  if (!notAnAddress) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, peer.c_str()) != 1) return unverifiable;
    return std::nullopt;
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, peer.data(), peer.size()) != 1 ||
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(peer.c_str())) != 1) {
    return unverifiable;
  }
  return std::nullopt;
}

}  // namespace corvane::netclient
