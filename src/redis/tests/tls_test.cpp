/*
 * Checks that the client speaks TLS to servers it can verify and refuses the others with an exact
 * error. The suite shares two servers and two authorities, since creating keys and starting
 * servers for each test would be slow. What varies between cases is the host written in the URL
 * and the CA file handed to the client; the servers stay the same, so a test must not stop or
 * reconfigure them.
 */
#include <gtest/gtest.h>

#include "redis/client.h"
#include "testing/test_certificates.h"
#include "testing/redis_server.h"

namespace corvane::redis {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ReceivedMessage;
using corvane::testing::RedisServer;
using corvane::testing::RedisServerOptions;
using corvane::testing::RedisSubscriber;

std::string errorOf(const Status& status) { return status.ok() ? "(success)" : status.error().message(); }
// Serves results that carry a value, such as a new client; the overload above serves a bare
// Status.
template <typename T>
std::string errorOf(const Result<T>& result) {
  return result.ok() ? "(success)" : result.error().message();
}

// Two servers that listen with TLS besides plain TCP: one whose certificate
// is for "localhost", one whose certificate is for another name; both issued
// by the trusted authority. A second authority is trusted by nobody.
class RedisTls : public ::testing::Test {
 protected:
  // The order is fixed: the authorities must exist before the server certificates are signed, and
  // those before the servers start with them.
  static void SetUpTestSuite() {
    certificates_ = new corvane::testing::TestCertificates();
    trusted_ = certificates_->authority("trusted-ca");
    untrusted_ = certificates_->authority("untrusted-ca");
    localhost_ =
        new RedisServer(RedisServerOptions{.tls = corvane::testing::redisTlsFiles(*certificates_, "localhost", trusted_, {"DNS:localhost"})});
    // Signed by the trusted authority too, so only its names can be the reason for a refusal.
    elsewhere_ = new RedisServer(RedisServerOptions{
        .tls = corvane::testing::redisTlsFiles(*certificates_, "elsewhere", trusted_, {"DNS:redis.elsewhere.test", "IP:192.0.2.7"})});
  }
  // Reverse order of creation: the servers go before the object that made their certificate files.
  static void TearDownTestSuite() {
    delete elsewhere_;
    delete localhost_;
    delete certificates_;
  }

  static std::string tlsUrl(const std::string& host, const RedisServer& server) {
    return "rediss://" + host + ":" + std::to_string(server.tlsPort());
  }

  static inline corvane::testing::TestCertificates* certificates_ = nullptr;
  static inline std::string trusted_;
  static inline std::string untrusted_;
  static inline RedisServer* localhost_ = nullptr;
  static inline RedisServer* elsewhere_ = nullptr;
};

TEST_F(RedisTls, TalksToAServerWhoseCertificateIsTrustedForItsName) {
  const CallContext ctx = CallContext::background();
  // Subscribed before anything is published, since Redis does not hold messages back for later
  // subscribers.
  RedisSubscriber subscriber(localhost_->connect(), {"over-tls"});
  auto client = NewRedisClient(ctx, tlsUrl("localhost", *localhost_) + "?pool_size=1", {.tlsCaFile = trusted_});
  ASSERT_TRUE(client.ok()) << client.error().message();

  std::string large;
  for (int i = 0; large.size() < 1024 * 1024; ++i) large += "tls chunk " + std::to_string(i) + "\r\n";
  // The length 15 covers the 14 written bytes and the literal's closing zero, so the payload has a
  // zero byte both inside and at its end. The second payload, over 1 MiB, has to span many TLS
  // records, which hold at most 16 KiB each.
  for (const std::string& message : {std::string("secret\r\n\0bytes", 15), large}) {
    EXPECT_EQ(errorOf(client.value()->publish(ctx, "over-tls", message)), "(success)");
    const auto received = subscriber.next();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->channel, "over-tls");
    EXPECT_TRUE(received->message == message);
  }
  // The pool keeps its one TLS connection from call to call.
  const auto first = client.value()->command(ctx, {"CLIENT", "ID"});
  const auto second = client.value()->command(ctx, {"CLIENT", "ID"});
  ASSERT_TRUE(first.ok() && second.ok());
  // Redis gives every connection its own ID, so equal answers mean the same connection was used
  // twice.
  EXPECT_EQ(first.value(), second.value());
}

TEST_F(RedisTls, RefusesServersItCannotVerify) {
  const std::string localhostAddress = "localhost:" + std::to_string(localhost_->tlsPort());
  const std::string ipAddress = "127.0.0.1:" + std::to_string(localhost_->tlsPort());
  const std::string elsewhereAddress = "localhost:" + std::to_string(elsewhere_->tlsPort());
  struct Case {
    std::string url;
    std::string caFile;
    std::string error;
  };
  // The first two cases fail on the authority, with the wrong CA file and with none. The last two
  // pass that check and fail on the name: the certificate lists DNS:localhost but no IP address,
  // and the other server's lists neither localhost nor 127.0.0.1.
  const Case cases[] = {
      // The server sends its authority's certificate along with its own.
      {tlsUrl("localhost", *localhost_), untrusted_,
       "tls handshake with " + localhostAddress +
           ": certificate verify failed: self-signed certificate in certificate chain"},
      {tlsUrl("localhost", *localhost_), "",
       "tls handshake with " + localhostAddress +
           ": certificate verify failed: self-signed certificate in certificate chain"},
      {tlsUrl("127.0.0.1", *localhost_), trusted_,
       "tls handshake with " + ipAddress + ": certificate verify failed: IP address mismatch"},
      {tlsUrl("localhost", *elsewhere_), trusted_,
       "tls handshake with " + elsewhereAddress + ": certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(NewRedisClient(CallContext::background(), c.url, {.tlsCaFile = c.caFile})), c.error) << c.url;
  }
}

TEST_F(RedisTls, RefusesACaFileItCannotRead) {
  const std::string missing = trusted_ + ".missing";
  EXPECT_EQ(errorOf(makeRedisClient(parseRedisUrl(tlsUrl("localhost", *localhost_)).value(), {.tlsCaFile = missing})),
            "tls: loading trusted certificates from \"" + missing + "\": no such file or directory");
  // The authority's private key: a PEM file without certificates.
  const std::string notPem = trusted_.substr(0, trusted_.size() - 4) + ".key";
  EXPECT_EQ(errorOf(makeRedisClient(parseRedisUrl(tlsUrl("localhost", *localhost_)).value(), {.tlsCaFile = notPem})),
            "tls: loading trusted certificates from \"" + notPem + "\": no certificate or crl found");
  // Only "rediss" URLs read it.
  EXPECT_EQ(errorOf(makeRedisClient(parseRedisUrl(localhost_->url()).value(), {.tlsCaFile = missing})), "(success)");
}

}  // namespace
}  // namespace corvane::redis
