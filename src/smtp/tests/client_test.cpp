/*
 * Runs sendMail against SMTP servers listening on loopback addresses and checks two things: the
 * result, which is std::nullopt on success, and the exact bytes the server recorded. envelopeFor
 * builds the input, while authenticatedSession and base64Plain build the expected dialogue, so a
 * changed, added or missing command shows up as a string mismatch. Where a session is expected,
 * the test calls waitForSessions after sendMail and before it looks at what was received. The TLS
 * cases share one set of certificates made once for the suite. The last tests need no SMTP server,
 * as the call has to fail before any dialogue starts.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "smtp/client.h"
#include "testing/smtp_test_server.h"
#include "testing/loopback.h"
#include "testing/test_certificates.h"

namespace corvane::smtp {
namespace {

using testing::Received;
using testing::ServerOptions;
using testing::SmtpTestServer;
using corvane::testing::TestCertificates;

// Sender and recipient for envelopeFor, and also part of the expected dialogue in
// authenticatedSession, so both sides of a comparison change together.
constexpr const char* kFrom = "noreply@corvane.test";
constexpr const char* kTo = "alerts@corvane.test";
// base64("\0ops\0s3cret"): PLAIN with an empty authorisation identity.
constexpr const char* kOpsCredentials = "AG2hriTjS0YqOXK=";

// What a client that authenticates and sends one message says, after the
// STARTTLS exchange if there is one.
std::string authenticatedSession(std::string_view credentials, std::string_view data) {
  // `data` must already be in wire form, dots doubled and closed by ".\r\n", because QUIT is
  // appended directly behind it. BODY=8BITMIME belongs to sessions opened with EHLO; the HELO test
  // spells out its own dialogue without it.
  return "AUTH PLAIN " + std::string(credentials) + "\r\nMAIL FROM:<" + kFrom + "> BODY=8BITMIME\r\nRCPT TO:<" + kTo +
         ">\r\nDATA\r\n" + std::string(data) + "QUIT\r\n";
}

// base64 of PLAIN's "\0user\0password".
std::string base64Plain(std::string_view user, std::string_view password) {
  // Works out the encoding independently of the client, so that a mistake in the client's own
  // base64 cannot cancel itself out in the comparison.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The first NUL is made with the count constructor, since a "\0" literal converted to
  // std::string would be empty.
  const std::string bytes = std::string(1, '\0') + std::string(user) + '\0' + std::string(password);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Number of real bytes in this group: 3, except for a last group of 1 or 2.
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t chunk = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      // Bytes past the end count as zero bits, which keeps the chunk 24 bits wide. The cast stops
      // a negative char from spreading its sign over the upper bits.
      chunk = (chunk << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    // n bytes fill n + 1 characters and the rest become '='. For "\0ops\0s3cret", 11 bytes, the
    // last group is "et" with n = 2, which gives "ZXQ" and one '='.
    for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(chunk >> (18 - 6 * j)) & 0x3F] : '=';
  }
  return out;
}

// `serverName` is the host the credentials are meant for. It is separate from `address` so that a
// test can make the two disagree.
Envelope envelopeFor(std::string address, std::string serverName, std::string message = "Subject: hi\r\n\r\nbody") {
  return Envelope{.address = std::move(address),
                  .auth = {.username = "ops", .password = "s3cret", .host = std::move(serverName)},
                  .from = kFrom,
                  .to = kTo,
                  .message = std::move(message)};
}

// Holds the certificates as static members, shared by the tests, which only read them. Each server
// certificate differs from a fitting one in at most one respect, so a failed handshake has a
// single possible cause.
class SmtpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls = std::make_unique<TestCertificates>();
    trustedCa = tls->authority("trusted-ca");
    otherCa = tls->authority("other-ca");
    localServer = tls->server("local", trustedCa, {"DNS:localhost", "IP:127.0.0.1", "IP:::1"});
    secondLoopback = tls->server("second-loopback", trustedCa, {"IP:127.0.0.2"});
    // Signed by the trusted authority, so only the name can make verification fail.
    otherName = tls->server("other-name", trustedCa, {"DNS:mail.corvane.test"});
    // Carries the right names for localhost, so only its issuer can make verification fail.
    untrusted = tls->server("untrusted", otherCa, {"DNS:localhost", "IP:127.0.0.1"});
  }
  // Destroys the certificate object when the suite ends instead of leaving it to static
  // destruction.
  static void TearDownTestSuite() { tls.reset(); }

  static inline std::unique_ptr<TestCertificates> tls;
  static inline std::string trustedCa;
  static inline std::string otherCa;
  static inline TestCertificates::ServerFiles localServer;
  static inline TestCertificates::ServerFiles secondLoopback;
  static inline TestCertificates::ServerFiles otherName;
  static inline TestCertificates::ServerFiles untrusted;
};

TEST_F(SmtpClientTest, LocalServerGetsCredentialsAndTheMessageInTheClear) {
  struct Case {
    std::string listen;
    std::string dialled;  // the host part of the address dialled
  };
  // The second row listens on the IPv4 address but dials by name, so a lookup lies between the
  // two.
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.1", "localhost"}, {"::1", "::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialled);
    SmtpTestServer server({.host = c.listen});
    // An IPv6 address needs brackets here, or its colons could not be told from the one before the
    // port. The credentials' host is passed without them, so the client has to compare the bare
    // address.
    const std::string address =
        (c.dialled == "::1" ? "[::1]" : c.dialled) + ":" + std::to_string(server.port());

    // The message has bare LF line ends and no final one. The expected bytes below show the client
    // turning LF into CRLF and closing the last line before the dot.
    EXPECT_EQ(sendMail(envelopeFor(address, c.dialled, "Subject: hi\r\n\r\nline one\nline two")), std::nullopt);

    const Received received = server.waitForSessions(1);
    // ASSERT and not EXPECT, because the next lines index the first element. A failure here leaves
    // the whole test, including the cases still to come.
    ASSERT_EQ(received.sessions.size(), 1u);
    EXPECT_FALSE(received.sessions[0].tls);
    EXPECT_EQ(received.sessions[0].received,
              "EHLO localhost\r\n" +
                  authenticatedSession(kOpsCredentials, "Subject: hi\r\n\r\nline one\r\nline two\r\n.\r\n"));
    ASSERT_EQ(received.auths.size(), 1u);
    EXPECT_EQ(received.auths[0].mechanism, "PLAIN");
    EXPECT_EQ(received.auths[0].login, "ops");
    EXPECT_EQ(received.auths[0].password, "s3cret");
    EXPECT_TRUE(received.auths[0].accepted);
    ASSERT_EQ(received.messages.size(), 1u);
    EXPECT_EQ(received.messages[0].mailFrom, kFrom);
    EXPECT_THAT(received.messages[0].recipients, ::testing::ElementsAre(kTo));
    // The content as delivered lacks the closing dot line but keeps the line end the client added.
    EXPECT_EQ(received.messages[0].content, "Subject: hi\r\n\r\nline one\r\nline two\r\n");
  }
}

TEST_F(SmtpClientTest, StartTlsVerifiesTheCertificateForTheDialledHost) {
  struct Case {
    std::string name;
    std::string listen;
    TestCertificates::ServerFiles serverFiles;
    std::string caFile;  // empty: the system trust store
    std::string error;   // empty when the message goes through
  };
  // The rows vary three things: who signed the certificate, which authority the client trusts, and
  // whether the dialled host is listed. A host dialled by name fails with "hostname mismatch", one
  // dialled by number with "IP address mismatch", so both ways of matching are covered.
  const Case cases[] = {
      {"trusted certificate for localhost", "127.0.0.1", localServer, trustedCa, ""},
      {"trusted certificate for a second loopback address", "127.0.0.2", secondLoopback, trustedCa, ""},
      {"certificate from an authority the client does not trust", "127.0.0.1", untrusted, trustedCa,
       "smtp: TLS handshake with localhost: certificate verify failed: unable to get local issuer certificate"},
      {"test authority is not in the system trust store", "127.0.0.1", localServer, "",
       "smtp: TLS handshake with localhost: certificate verify failed: unable to get local issuer certificate"},
      {"certificate for another name", "127.0.0.1", otherName, trustedCa,
       "smtp: TLS handshake with localhost: certificate verify failed: hostname mismatch"},
      {"certificate for other addresses", "127.0.0.2", localServer, trustedCa,
       "smtp: TLS handshake with 127.0.0.2: certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpTestServer server({.host = c.listen,
                           .certificate = c.serverFiles.certificate,
                           .key = c.serverFiles.key,
                           .authRequiresTls = true});
    const std::string dialled = c.listen == "127.0.0.1" ? "localhost" : c.listen;
    // The credentials are for the dialled host itself, so the check for a wrong host name cannot
    // be what ends these sessions.
    const auto result = sendMail(envelopeFor(dialled + ":" + std::to_string(server.port()), dialled),
                                 Options{.caFile = c.caFile});

    const Received received = server.waitForSessions(1);
    ASSERT_EQ(received.sessions.size(), 1u);
    if (c.error.empty()) {
      EXPECT_EQ(result, std::nullopt);
      EXPECT_TRUE(received.sessions[0].tls);
      // EHLO appears twice because the client asks for the server's extensions again once the
      // connection is encrypted, and AUTH comes only after that second answer.
      EXPECT_EQ(received.sessions[0].received,
                "EHLO localhost\r\nSTARTTLS\r\nEHLO localhost\r\n" +
                    authenticatedSession(kOpsCredentials, "Subject: hi\r\n\r\nbody\r\n.\r\n"));
      ASSERT_EQ(received.auths.size(), 1u);
      EXPECT_TRUE(received.auths[0].tls);
      ASSERT_EQ(received.messages.size(), 1u);
      EXPECT_TRUE(received.messages[0].tls);
      EXPECT_EQ(received.messages[0].content, "Subject: hi\r\n\r\nbody\r\n");
    } else {
      EXPECT_EQ(result, Error::local(c.error));
      // The handshake did not complete, so the session does not count as encrypted and its record
      // stops at STARTTLS. Not even QUIT follows, and the client does not fall back to sending in
      // the clear.
      EXPECT_FALSE(received.sessions[0].tls);
      EXPECT_EQ(received.sessions[0].received, "EHLO localhost\r\nSTARTTLS\r\n");
      EXPECT_TRUE(received.auths.empty());
      EXPECT_TRUE(received.messages.empty());
    }
  }
}

TEST_F(SmtpClientTest, CredentialsAreNotSentWhereTheyDoNotBelong) {
  struct Case {
    std::string name;
    ServerOptions server;
    std::string dialled;
    std::string serverName;  // the name the credentials are for
    std::string error;
    std::string received;
  };
  const Case cases[] = {
      {"server offers no AUTH", {.offerAuth = false}, "127.0.0.1", "127.0.0.1",
       "smtp: server doesn't support AUTH", "EHLO localhost\r\nQUIT\r\n"},
      {"non-local name without TLS", {.host = "127.0.0.2"}, "127.0.0.2", "127.0.0.2",
       "smtp: unencrypted connection to 127.0.0.2: credentials are sent only over TLS or to localhost",
       "EHLO localhost\r\nQUIT\r\n"},
      {"credentials for another host", {}, "localhost", "127.0.0.1",
       "smtp: wrong host name: connected to localhost, credentials are for 127.0.0.1", "EHLO localhost\r\nQUIT\r\n"},
      {"credentials for another host over TLS",
       {.certificate = localServer.certificate, .key = localServer.key, .authRequiresTls = true}, "localhost",
       "mail.corvane.test", "smtp: wrong host name: connected to localhost, credentials are for mail.corvane.test",
       "EHLO localhost\r\nSTARTTLS\r\nEHLO localhost\r\nQUIT\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpTestServer server(c.server);
    // The trusted authority matters only to the row with a certificate; the other servers are
    // spoken to without STARTTLS.
    const auto result = sendMail(envelopeFor(c.dialled + ":" + std::to_string(server.port()), c.serverName),
                                 Options{.caFile = trustedCa});
    EXPECT_EQ(result, Error::local(c.error));
    const Received received = server.waitForSessions(1);
    ASSERT_EQ(received.sessions.size(), 1u);
    // This comparison shows that no AUTH line was sent at all. It also shows that the client still
    // takes its leave with QUIT.
    EXPECT_EQ(received.sessions[0].received, c.received);
    EXPECT_TRUE(received.auths.empty());
    EXPECT_TRUE(received.messages.empty());
  }
}

TEST_F(SmtpClientTest, RefusedCredentialsEndTheSessionWithoutTellingThePassword) {
  struct Case {
    // Whether the server's refusal quotes the password it was given.
    bool echo;
    std::string password;
    std::string error;
  };
  const Case cases[] = {
      {false, "s3cret", "smtp: AUTH: 535 5.7.8 Authentication credentials invalid"},
      // a reply quoting the password is not carried at all
      {true, "s3cret", "smtp: AUTH: 535 (the server's text is withheld: it may quote the credentials)"},
      // a one-letter password leaves a reply that does not hold it intact
      {false, "q", "smtp: AUTH: 535 5.7.8 Authentication credentials invalid"},
      {true, "#?/@:%", "smtp: AUTH: 535 (the server's text is withheld: it may quote the credentials)"},
  };
  for (const auto& c : cases) {
    // The server knows only the password "other", which no case uses, so every attempt is refused.
    SmtpTestServer server({.user = "ops", .password = "other", .echoRejectedPassword = c.echo});
    Envelope envelope = envelopeFor(server.address(), "127.0.0.1");
    // envelopeFor always fills in "s3cret", so the case's password has to replace it afterwards.
    envelope.auth.password = c.password;
    const auto result = sendMail(envelope);
    EXPECT_EQ(result, Error::local(c.error)) << c.password;
    const Received received = server.waitForSessions(1);
    ASSERT_EQ(received.sessions.size(), 1u);
    // The credentials are encoded afresh for each case because the password varies. QUIT follows
    // the refusal directly: no MAIL command and no second attempt.
    EXPECT_EQ(received.sessions[0].received, "EHLO localhost\r\nAUTH PLAIN " + base64Plain("ops", c.password) +
                                                 "\r\nQUIT\r\n");
    ASSERT_EQ(received.auths.size(), 1u);
    EXPECT_FALSE(received.auths[0].accepted);
    EXPECT_TRUE(received.messages.empty());
  }
}

// Each password tried here also occurs in the expected error text. Masking the password wherever
// it appears would therefore garble the message, as "p" would in "smtp" and "support".
TEST_F(SmtpClientTest, ErrorTextsAreNeverRewrittenAroundAShortPassword) {
  // No AUTH offered: the error names that, letter for letter, whatever the password.
  for (const std::string password : {"p", "s", "t", "AUTH"}) {
    SmtpTestServer server({.offerAuth = false});
    Envelope envelope = envelopeFor(server.address(), "127.0.0.1");
    envelope.auth.password = password;
    EXPECT_EQ(sendMail(envelope), Error::local("smtp: server doesn't support AUTH")) << password;
  }
}

// Credentials are given but never used: after HELO the client has no list of extensions, so it
// neither authenticates nor adds BODY=8BITMIME, and the message still goes out. This differs from
// a server that answers EHLO without offering AUTH, where sendMail fails.
TEST_F(SmtpClientTest, HeloWhenEhloIsRefusedAndThenNoAuthentication) {
  SmtpTestServer server({.refuseEhlo = true});
  EXPECT_EQ(sendMail(envelopeFor(server.address(), "127.0.0.1")), std::nullopt);
  const Received received = server.waitForSessions(1);
  ASSERT_EQ(received.sessions.size(), 1u);
  EXPECT_EQ(received.sessions[0].received, std::string("EHLO localhost\r\nHELO localhost\r\nMAIL FROM:<") + kFrom +
                                               ">\r\nRCPT TO:<" + kTo +
                                               ">\r\nDATA\r\nSubject: hi\r\n\r\nbody\r\n.\r\nQUIT\r\n");
  EXPECT_TRUE(received.auths.empty());
  ASSERT_EQ(received.messages.size(), 1u);
  EXPECT_EQ(received.messages[0].content, "Subject: hi\r\n\r\nbody\r\n");
}

TEST_F(SmtpClientTest, MessageTextIsDotStuffedWithCrlfLineEnds) {
  struct Case {
    std::string message;
    std::string wire;       // between "DATA\r\n" and "QUIT\r\n"
    std::string delivered;  // as the server hands it on
  };
  // Each row follows a message through both ends. "x\n.\ny" goes out with its middle line as "..",
  // so that it cannot be taken for the end of the data, and the server removes the extra dot
  // again. An empty message becomes one empty line.
  const Case cases[] = {
      {"a\nb", "a\r\nb\r\n.\r\n", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n", "a\r\nb\r\n"},
      {"l1\r\nl2\nl3\r\n\nl5", "l1\r\nl2\r\nl3\r\n\r\nl5\r\n.\r\n", "l1\r\nl2\r\nl3\r\n\r\nl5\r\n"},
      {".\n", "..\r\n.\r\n", ".\r\n"},
      {"x\n.\ny", "x\r\n..\r\ny\r\n.\r\n", "x\r\n.\r\ny\r\n"},
      {"..two\r\n.end", "...two\r\n..end\r\n.\r\n", "..two\r\n.end\r\n"},
      {"", "\r\n.\r\n", "\r\n"},
  };
  // One server takes all the cases, so its records pile up. The running count says how many
  // sessions to wait for, and back() picks the latest.
  SmtpTestServer server;
  int sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(sendMail(envelopeFor(server.address(), "127.0.0.1", c.message)), std::nullopt);
    const Received received = server.waitForSessions(++sessions);
    ASSERT_EQ(received.sessions.size(), static_cast<std::size_t>(sessions));
    EXPECT_EQ(received.sessions.back().received, "EHLO localhost\r\n" + authenticatedSession(kOpsCredentials, c.wire));
    ASSERT_EQ(received.messages.size(), static_cast<std::size_t>(sessions));
    EXPECT_EQ(received.messages.back().content, c.delivered);
  }
}

TEST_F(SmtpClientTest, AddressesWithLineBreaksAreRefusedBeforeConnecting) {
  struct Case {
    std::string from;
    std::string to;
    std::string error;
  };
  // CR and LF are each refused alone, and at the start, in the middle or at the end of an address.
  // Sent as it stands, the first sender would end the MAIL line early and add a recipient of its
  // own.
  const Case cases[] = {
      {"noreply@corvane.test\r\nRCPT TO:<x@evil.test>", kTo, "smtp: sender address must not contain CR or LF"},
      {"noreply@corvane.test\r", kTo, "smtp: sender address must not contain CR or LF"},
      {kFrom, "alerts@corvane.test\nDATA", "smtp: recipient address must not contain CR or LF"},
      {kFrom, "\ralerts@corvane.test", "smtp: recipient address must not contain CR or LF"},
  };
  // Shared by the refused envelopes and the good one after them, so that a connection opened for a
  // refused one would be counted.
  SmtpTestServer server;
  for (const auto& c : cases) {
    Envelope envelope = envelopeFor(server.address(), "127.0.0.1");
    envelope.from = c.from;
    envelope.to = c.to;
    EXPECT_EQ(sendMail(envelope), Error::local(c.error)) << c.from << " " << c.to;
  }
  // The first connection the server ever sees is this one.
  EXPECT_EQ(sendMail(envelopeFor(server.address(), "127.0.0.1")), std::nullopt);
  const Received received = server.waitForSessions(1);
  ASSERT_EQ(received.sessions.size(), 1u);
  // Connections are numbered from 1. Had one of the four refused envelopes reached the server,
  // this session would have a higher number.
  EXPECT_EQ(received.sessions[0].connection, 1);
  ASSERT_EQ(received.messages.size(), 1u);
  EXPECT_EQ(received.messages[0].mailFrom, kFrom);
  EXPECT_THAT(received.messages[0].recipients, ::testing::ElementsAre(kTo));
}

TEST_F(SmtpClientTest, AServerThatNeverAnswersRunsIntoTheTimeOut) {
  SmtpTestServer server({.silent = true});
  // Only the time-out for reading and writing is shortened. The connection itself succeeds, so the
  // error names the greeting as the step that was waited for.
  const auto result =
      sendMail(envelopeFor(server.address(), "127.0.0.1"), Options{.ioTimeout = std::chrono::milliseconds(200)});
  EXPECT_EQ(result, Error::local("smtp: greeting: timed out after 200ms"));
  const Received received = server.waitForSessions(1);
  ASSERT_EQ(received.sessions.size(), 1u);
  // Nothing was received because the client waits for the greeting before it says EHLO.
  EXPECT_EQ(received.sessions[0].received, "");
}

TEST_F(SmtpClientTest, AConnectThatNeverCompletesRunsIntoTheTimeOut) {
  // A listener with a full accept queue drops further connection requests, so
  // the next connect neither succeeds nor fails.
  const corvane::testing::SilentListener listener(0);
  // Has to be connected before sendMail dials. With room left in the queue, sendMail's connect
  // could succeed and the time-out would be reported for the greeting instead.
  const int filler = corvane::testing::connectToLoopback(listener.port());
  const std::string target = listener.address();

  const auto result =
      sendMail(envelopeFor(target, "127.0.0.1"), Options{.connectTimeout = std::chrono::milliseconds(200)});
  // The text names connecting as the step that timed out, which tells this limit from ioTimeout.
  EXPECT_EQ(result, Error::local("smtp: cannot connect to " + target + ": timed out after 200ms"));
  ::close(filler);
}

TEST_F(SmtpClientTest, DialFailures) {
  const corvane::testing::RefusingPort refusing;
  const std::string closed = refusing.address();
  struct Case {
    std::string address;
    std::string error;
  };
  // An address without a port is an error; no default port is assumed.
  const Case cases[] = {
      {closed, "smtp: cannot connect to " + closed + ": Connection refused"},
      {"localhost", "smtp: the server address \"localhost\" names no port"},
  };
  for (const auto& c : cases) {
    // The credentials' host plays no part here, since both rows fail before there is a connection
    // to compare it with.
    EXPECT_EQ(sendMail(envelopeFor(c.address, "localhost")), Error::local(c.error)) << c.address;
  }

  // Authoritative or not depends on the resolver at hand.
  const auto unknown = sendMail(envelopeFor("mail.corvane.invalid:25", "mail.corvane.invalid"));
  // Names under .invalid are reserved and do not resolve, so the lookup has to fail. The check
  // guards the dereference below.
  ASSERT_TRUE(unknown.has_value());
  EXPECT_THAT(unknown->message(), ::testing::StartsWith("smtp: cannot connect to mail.corvane.invalid:25: Host not found"));
}

TEST_F(SmtpClientTest, AMissingTrustFileIsReportedBeforeConnecting) {
  const corvane::testing::RefusingPort refusing;
  // The port refuses connections, so dialling first would give a "cannot connect" error. Getting
  // the error about certificates instead proves the order.
  const auto result = sendMail(envelopeFor(refusing.address(), "127.0.0.1"),
                               Options{.caFile = (tls->directory() / "missing.pem").string()});
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(result->message(), ::testing::StartsWith("smtp: loading trusted certificates: "));
}

}  // namespace
}  // namespace corvane::smtp
