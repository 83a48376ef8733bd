/*
 * Checks the TLS context made for clients and the checks set up on a single connection, without
 * any network traffic. The first tests build contexts from different trust settings and read back
 * their protocol version, verify mode and store, or the reason they could not be made. The last
 * test creates an SSL from such a context, tells it which peer to expect, and reads the settings
 * back through OpenSSL. The fixture makes one authority that the tests share.
 */
#include "net_client/tls.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <string>

#include "testing/test_certificates.h"

namespace corvane::netclient {
namespace {

namespace ssl = boost::asio::ssl;
using corvane::testing::TestCertificates;

// Reports a failure and returns null instead of stopping, since a fatal assertion cannot be used
// in a function that returns a value. Callers therefore check for null before they use the
// context.
std::shared_ptr<ssl::context> contextOf(const ClientTrust& trust) {
  auto made = makeClientContext(trust);
  if (const auto* failed = std::get_if<TrustFailure>(&made)) {
    ADD_FAILURE() << "cannot make the context: " << failed->reason;
    return nullptr;
  }
  return std::get<std::shared_ptr<ssl::context>>(made);
}

// The counterpart for tests that want a failure: it returns the failure, or nothing when the
// context was made after all.
std::optional<TrustFailure> failureOf(const ClientTrust& trust) {
  auto made = makeClientContext(trust);
  if (const auto* failed = std::get_if<TrustFailure>(&made)) return *failed;
  return std::nullopt;
}

class ClientContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates = std::make_unique<TestCertificates>();
    authority = certificates->authority("net-ca");
  }
  static void TearDownTestSuite() { certificates.reset(); }

  static inline std::unique_ptr<TestCertificates> certificates;
  static inline std::string authority;
};

TEST_F(ClientContext, AsksForTls12OrLaterAndAVerifiedServer) {
  // Covers the system store alone, both sources together and the CA file alone, since the protocol
  // and verify settings must not depend on the source of trust.
  for (const ClientTrust& trust : {ClientTrust{}, ClientTrust{.caFile = authority},
                                   ClientTrust{.caFile = authority, .systemStore = false}}) {
    const auto context = contextOf(trust);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context->native_handle()), TLS1_2_VERSION);
    // In a client this makes OpenSSL end the handshake when the server's certificate does not
    // verify.
    EXPECT_EQ(SSL_CTX_get_verify_mode(context->native_handle()), SSL_VERIFY_PEER);
  }
}

TEST_F(ClientContext, TrustsTheCaFileAndTheSystemStoreAsTold) {
  // The number of authorities in the context's store, by source.
  const auto authorities = [](const std::shared_ptr<ssl::context>& context) {
    // Counts what is loaded in the store at this moment. The pointers are borrowed from the
    // context, so nothing is freed here.
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context->native_handle())));
  };
  const auto onlyFile = contextOf({.caFile = authority, .systemStore = false});
  const auto none = contextOf({.systemStore = false});
  ASSERT_NE(onlyFile, nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(authorities(onlyFile), 1);
  // With neither source chosen the store must be empty, which shows that the system's authorities
  // do not slip in.
  EXPECT_EQ(authorities(none), 0);
}

TEST_F(ClientContext, SaysWhyTheAuthoritiesCannotBeLoaded) {
  const std::string missing = (certificates->directory() / "missing.pem").string();
  // Swaps the last four characters of the authority's path for ".key", which relies on a
  // three-letter extension and on the key lying next to the certificate. The file exists and is
  // readable but holds no certificate.
  const std::string notCertificates = authority.substr(0, authority.size() - 4) + ".key";
  const std::string empty = (certificates->directory() / "empty.pem").string();
  // Opening the stream for writing creates the file, so this case tests an empty file and not a
  // missing one.
  std::ofstream(empty).close();
  struct Case {
    ClientTrust trust;
    TrustFailure failure;
  };
  // The failure's systemStore is false throughout: the CA file is at fault even where the system
  // store was asked for too.
  const Case cases[] = {
      {{.caFile = missing}, {.systemStore = false, .reason = "no such file or directory"}},
      {{.caFile = missing, .systemStore = false}, {.systemStore = false, .reason = "no such file or directory"}},
      {{.caFile = notCertificates}, {.systemStore = false, .reason = "no certificate or crl found"}},
      {{.caFile = empty, .systemStore = false}, {.systemStore = false, .reason = "no certificate or crl found"}},
  };
  // Compares an optional with a plain failure, so a context that was made unexpectedly gives
  // nothing and fails the check.
  for (const auto& c : cases) EXPECT_EQ(failureOf(c.trust), c.failure) << c.trust.caFile;
}

// The checks one SSL of a client context is set up with.
struct Expected {
  std::optional<std::string> refusal;  // none when the peer can be checked
  std::string host;                    // the DNS name the certificate must hold
  std::string ip;                      // the address the certificate must hold
  std::string serverName;              // the server name indication sent
};

TEST_F(ClientContext, ExpectsAnAddressAsAnAddressAndAnythingElseAsAName) {
  const auto context = contextOf({.caFile = authority});
  ASSERT_NE(context, nullptr);
  struct Case {
    std::string peer;
    Expected expected;
  };
  const Case cases[] = {
      {"localhost", {std::nullopt, "localhost", "", "localhost"}},
      {"mail.corvane.test", {std::nullopt, "mail.corvane.test", "", "mail.corvane.test"}},
      {"127.0.0.1", {std::nullopt, "", "127.0.0.1", ""}},
      // OpenSSL writes the address back in full.
      {"::1", {std::nullopt, "", "0:0:0:0:0:0:0:1", ""}},
      {"2001:db8::7", {std::nullopt, "", "2001:DB8:0:0:0:0:0:7", ""}},
      // Not an address: a name, which no certificate for an address holds.
      {"[::1]", {std::nullopt, "[::1]", "", "[::1]"}},
      {"127.1", {std::nullopt, "127.1", "", "127.1"}},
      {"", {"no name to verify the certificate against", "", "", ""}},
      {std::string("local\0host", 10),
       {"cannot verify the certificate for " + std::string("local\0host", 10), "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    // A new SSL for each case keeps the name or address of one from showing up in the next.
    const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context->native_handle()), &SSL_free);
    ASSERT_NE(ssl, nullptr);
    EXPECT_EQ(expectPeer(ssl.get(), c.peer), c.expected.refusal);
    // Borrowed from the SSL, so it is not freed and is valid only while the SSL lives.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
    // OpenSSL gives null when no name was set; that is turned into an empty string, since a
    // std::string must not be built from null.
    EXPECT_EQ(host != nullptr ? std::string(host) : "", c.expected.host);
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    EXPECT_EQ(ip != nullptr ? std::string(ip) : "", c.expected.ip);
    // Unlike the host, the address text is a copy that the caller owns. Freeing null, as when no
    // address was set, does nothing.
    OPENSSL_free(ip);
    const char* serverName = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    EXPECT_EQ(serverName != nullptr ? std::string(serverName) : "", c.expected.serverName);
    // Refused peers and addresses have no host name to match, so the wildcard rule is checked for
    // names only. The mask leaves other host flags out of the comparison.
    if (!c.expected.host.empty()) {
      // A wildcard counts only as a whole leftmost label.
      EXPECT_EQ(X509_VERIFY_PARAM_get_hostflags(param) & X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
  }
}

}  // namespace
}  // namespace corvane::netclient
