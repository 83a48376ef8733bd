// The client stream over TLS: which certificates it accepts for the name or
// address dialled, and peers that stall in the handshake or after it.
#include "net_client/client_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net_client/tests/stream_test_peers.h"
#include "net_client/tls.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace corvane::netclient {
namespace {

// The peers, and the names they use: asio, ssl, tcp, Clock, SilentListener,
// TestCertificates and the chrono literals.
using namespace stream_test;

// Runs a client stream against TLS servers on loopback and checks what it reports, what state it
// is left in and what the server saw. The suite makes two authorities and a set of certificates
// once, and the tests share them through static members. A test connects, makes the handshake with
// a context built from a CA file, and compares the outcome as text. The order matters: the stream
// must be connected before its handshake, and the server's record is read after it. The last two
// tests use peers that fall silent, and measure that a deadline ends the step and closes the
// stream.
class ClientStreamTls : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the keys and certificates are made one time
  // and not for each test. The authorities come first because the server certificates are signed
  // by them.
  static void SetUpTestSuite() {
    certificates = std::make_unique<TestCertificates>();
    trustedCa = certificates->authority("trusted-ca");
    otherCa = certificates->authority("other-ca");
    forLocalhost = certificates->server("for-localhost", trustedCa, {"DNS:localhost"});
    forOtherName = certificates->server("for-other-name", trustedCa, {"DNS:mail.corvane.test"});
    forIp = certificates->server("for-ip", trustedCa, {"IP:127.0.0.1"});
    forIpv6 = certificates->server("for-ipv6", trustedCa, {"IP:::1"});
    wildcard = certificates->server("wildcard", trustedCa, {"DNS:*.corvane.test"});
    // Its pattern would match mail.corvane.test if a '*' could stand for part of a label, so it
    // shows that such a wildcard is refused.
    partialWildcard = certificates->server("partial-wildcard", trustedCa, {"DNS:m*.corvane.test"});
    // Holds the right name and the right address, so its issuer is the only ground left for
    // refusing it.
    fromOtherCa = certificates->server("from-other-ca", otherCa, {"DNS:localhost", "IP:127.0.0.1"});
  }
  // Static members would otherwise live until the program exits; this releases the certificates as
  // soon as the suite is done.
  static void TearDownTestSuite() { certificates.reset(); }

  static inline std::unique_ptr<TestCertificates> certificates;
  static inline std::string trustedCa;
  static inline std::string otherCa;
  static inline TestCertificates::ServerFiles forLocalhost;
  static inline TestCertificates::ServerFiles forOtherName;
  static inline TestCertificates::ServerFiles forIp;
  static inline TestCertificates::ServerFiles forIpv6;
  static inline TestCertificates::ServerFiles wildcard;
  static inline TestCertificates::ServerFiles partialWildcard;
  static inline TestCertificates::ServerFiles fromOtherCa;
};

TEST_F(ClientStreamTls, AcceptsOnlyACertificateForTheNameOrAddressDialled) {
  struct Case {
    std::string name;
    TestCertificates::ServerFiles server;
    // The address the server binds and the client connects to. It is separate from the peer, so
    // names such as mail.corvane.test need not resolve.
    std::string listen;
    std::string peer;  // what the certificate is checked for
    ClientTrust trust;
    std::string outcome;     // of the handshake
    // Empty for addresses, since server name indication carries DNS names only.
    std::string serverName;  // the server name indication the server saw
  };
  // With the system store off, success can come only from the test authority.
  const ClientTrust trusted{.caFile = trustedCa, .systemStore = false};
  const ClientTrust trustedAndSystem{.caFile = trustedCa};
  const Case cases[] = {
      {"the right name", forLocalhost, "127.0.0.1", "localhost", trusted, "(success)", "localhost"},
      {"the right name, trusting the system too", forLocalhost, "127.0.0.1", "localhost", trustedAndSystem,
       "(success)", "localhost"},
      {"a name in capitals", forLocalhost, "127.0.0.1", "LOCALHOST", trusted, "(success)", "LOCALHOST"},
      {"a certificate from an authority not trusted", fromOtherCa, "127.0.0.1", "localhost", trustedAndSystem,
       "Certificate: certificate verify failed: unable to get local issuer certificate", "localhost"},
      {"the test authority is not in the system's store", forLocalhost, "127.0.0.1", "localhost", ClientTrust{},
       "Certificate: certificate verify failed: unable to get local issuer certificate", "localhost"},
      {"a certificate for another name", forOtherName, "127.0.0.1", "localhost", trusted,
       "Certificate: certificate verify failed: hostname mismatch", "localhost"},
      {"an address certificate for its address", forIp, "127.0.0.1", "127.0.0.1", trusted, "(success)", ""},
      {"an address certificate for another address", forIp, "127.0.0.2", "127.0.0.2", trusted,
       "Certificate: certificate verify failed: IP address mismatch", ""},
      {"an address certificate for a name", forIp, "127.0.0.1", "localhost", trusted,
       "Certificate: certificate verify failed: hostname mismatch", "localhost"},
      {"a name certificate for an address", forLocalhost, "127.0.0.1", "127.0.0.1", trusted,
       "Certificate: certificate verify failed: IP address mismatch", ""},
      {"an IPv6 certificate for its address", forIpv6, "::1", "::1", trusted, "(success)", ""},
      {"an IPv6 certificate for an IPv4 address", forIpv6, "127.0.0.1", "127.0.0.1", trusted,
       "Certificate: certificate verify failed: IP address mismatch", ""},
      {"a wildcard for one label", wildcard, "127.0.0.1", "mail.corvane.test", trusted, "(success)",
       "mail.corvane.test"},
      {"a wildcard for no label", wildcard, "127.0.0.1", "corvane.test", trusted,
       "Certificate: certificate verify failed: hostname mismatch", "corvane.test"},
      {"a wildcard for two labels", wildcard, "127.0.0.1", "a.mail.corvane.test", trusted,
       "Certificate: certificate verify failed: hostname mismatch", "a.mail.corvane.test"},
      {"a wildcard that is part of a label", partialWildcard, "127.0.0.1", "mail.corvane.test", trusted,
       "Certificate: certificate verify failed: hostname mismatch", "mail.corvane.test"},
      {"no name at all", forLocalhost, "127.0.0.1", "", trusted,
       "Unverifiable: no name to verify the certificate against", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case gets a port of its own, so its first session can only be this
    // case's client.
    TlsServer server(c.server, c.listen);
    ClientStream stream;
    ASSERT_EQ(outcome(stream.connect(c.listen, server.port(), ample())), "(success)");
    // Only here does the peer's name come in: the connection already stands, and the name decides
    // what the certificate must hold.
    EXPECT_EQ(outcome(stream.handshake(clientContext(c.trust), c.peer, ample())), c.outcome);
    // The server notes the session on its own thread, perhaps after the client's handshake has
    // returned, so this waits for it. The wait gives up after 30s and may then return an empty
    // list, hence the size check before sessions[0] is used.
    const auto sessions = server.sessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    if (c.outcome == "(success)") {
      EXPECT_TRUE(stream.tls());
      EXPECT_TRUE(stream.isOpen());
      // Sending text and getting it back shows that the session carries data both ways, beyond the
      // handshake's own report.
      EXPECT_EQ(echoed(stream, "over TLS\r\n"), "over TLS\r\n");
      EXPECT_TRUE(sessions[0].handshook);
      EXPECT_EQ(sessions[0].serverName, c.serverName);
    } else {
      EXPECT_TRUE(stream.closed());
      EXPECT_FALSE(stream.isOpen());
      // The server's handshake needs the client's last message, which a client that refuses the
      // certificate does not send.
      EXPECT_FALSE(sessions[0].handshook);
      // The client spoke no further than its hello.
      if (!c.peer.empty()) {
        // The name is seen even when the certificate is refused, because it travels in the hello,
        // before the server sends its certificate.
        EXPECT_EQ(sessions[0].serverName, c.serverName);
      }
    }
  }
}

TEST_F(ClientStreamTls, APeerThatNeverAnswersTheHelloRunsIntoTheDeadline) {
  const SilentListener silent;
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connect("127.0.0.1", std::to_string(silent.port()), ample())), "(success)");
  // Read before the Deadline is made, so the measured time cannot come out shorter than the 300ms
  // limit when the deadline is kept.
  const auto start = Clock::now();
  const auto failed =
      stream.handshake(clientContext({.caFile = trustedCa}), "localhost", Deadline(300ms, "timed out after 300ms"));
  const auto took = Clock::now() - start;
  EXPECT_EQ(outcome(failed), "Deadline: timed out after 300ms");
  EXPECT_GE(took, 300ms);
  // The lower bound catches giving up early; this one allows 3s for a busy machine, so the step
  // must end within 3.3s.
  EXPECT_LT(took, 300ms + kLateness);
  EXPECT_TRUE(stream.closed());
}

TEST_F(ClientStreamTls, AReadThatGetsNothingRunsIntoTheDeadline) {
  // After the handshake this server keeps the stream but never reads or writes, so the client sees
  // neither data nor an end of the connection.
  TlsServer server(forLocalhost, "127.0.0.1", TlsServer::After::Silent);
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connect("127.0.0.1", server.port(), ample())), "(success)");
  ASSERT_EQ(outcome(stream.handshake(clientContext({.caFile = trustedCa}), "localhost", ample())), "(success)");
  // Succeeds although nobody reads it: a write is done once the kernel has taken the bytes, and
  // these few fit in its buffers.
  EXPECT_EQ(outcome(stream.write("anyone there?", ample())), "(success)");

  std::array<char, 64> buffer{};
  // A value no failed read should leave behind; the check for 0 below shows that readSome sets the
  // count even when it fails.
  std::size_t got = 99;
  const auto start = Clock::now();
  const auto failed = stream.readSome(buffer, got, Deadline(300ms, "timed out after 300ms"));
  const auto took = Clock::now() - start;
  EXPECT_EQ(outcome(failed), "Deadline: timed out after 300ms");
  EXPECT_EQ(got, 0u);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + kLateness);
  EXPECT_TRUE(stream.closed());
  // The stream stays closed.
  EXPECT_EQ(outcome(stream.write("again", ample())), "Io: bad file descriptor");
}

}  // namespace
}  // namespace corvane::netclient
