/*
 * Drives ClientStream over real loopback and Unix sockets and compares each step's result as text,
 * "(success)" or "<kind>: <text>". A stream is connected first, may then make a TLS handshake, and
 * after that reads and writes, each step under a Deadline. TlsServer answers TLS clients from a
 * thread of its own, PlainPeer lets the test play the server by hand, and SilentListener never
 * answers. Together the tests pin down which certificates are accepted, how each kind of wait
 * ends, and whether the stream is closed or still usable afterwards.
 */
#include "net/client_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tls.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using corvane::testing::SilentListener;
using corvane::testing::TestCertificates;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How far past its deadline a step may end on a busy machine.
constexpr auto kLateness = 3s;
// A deadline no step of a working peer comes near.
Deadline ample() { return Deadline(30s, "timed out after 30s"); }

// A TLS server on a loopback address, run by a thread of its own: it makes
// the handshake with each client with its certificate, notes how that went,
// and then echoes what it reads, or never sends anything.
class TlsServer {
 public:
  // Silent still makes the handshake and keeps the connection open; it only never reads or writes
  // afterwards.
  enum class After { Echo, Silent };
  struct Session {
    // Stays false when the handshake failed; such a session is recorded all the same.
    bool handshook = false;
    std::string serverName;  // the server name indication the client sent
  };

  explicit TlsServer(const TestCertificates::ServerFiles& files, const std::string& address = "127.0.0.1",
                     After after = After::Echo)
      : context_(ssl::context::tls_server), acceptor_(io_), after_(after) {
    context_.use_certificate_chain_file(files.certificate);
    context_.use_private_key_file(files.key, ssl::context::pem);
    // Port 0 lets the system pick a free port, which is known only after bind(); port_ is
    // therefore read from the acceptor further down.
    const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = std::to_string(acceptor_.local_endpoint().port());
    // Has to come before the thread starts: io_.run() returns at once when no work is pending, and
    // the server would then never accept anyone.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() is needed because an accept is always pending and run() would not return by itself. The
  // join comes before any member is destroyed, since the thread's handlers use them.
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }

  const std::string& port() const { return port_; }

  // The first `count` sessions, once each has ended its handshake either way.
  std::vector<Session> sessions(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Gives up after 30 seconds and returns what there is, so a caller has to check the size
    // before it indexes the result.
    changed_.wait_for(lock, 30s, [&] { return sessions_.size() >= count; });
    return sessions_;
  }

 private:
  using Stream = ssl::stream<tcp::socket>;

  // Each accepted connection starts its handshake and then queues the next accept, so a slow
  // client does not hold up others. An accept error ends the loop.
  void accept() {
    acceptor_.async_accept([this](const error_code& error, tcp::socket socket) {
      if (error) return;
      // Shared, because the stream must outlive this handler: the pending operation's handler
      // holds a reference, and the connection closes when the last one is dropped.
      auto stream = std::make_shared<Stream>(std::move(socket), context_);
      stream->async_handshake(ssl::stream_base::server, [this, stream](const error_code& failed) {
        Session session;
        session.handshook = !failed;
        // OpenSSL returns null when the client sent no server name, as for an address; serverName
        // then stays empty.
        if (const char* name = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name)) {
          session.serverName = name;
        }
        {
          // The session is noted before any echoing starts and also after a failure, so sessions()
          // does not wait in vain for a client that refused the certificate.
          std::lock_guard lock(mutex_);
          sessions_.push_back(session);
        }
        changed_.notify_all();
        if (failed) return;
        if (after_ == After::Echo) {
          echo(stream);
        } else {
          // Keeps a reference for as long as the server lives. Without it the stream would be
          // destroyed when this handler returns, and the client would see the connection end
          // instead of running into its deadline.
          silent_.push_back(stream);
        }
      });
      accept();
    });
  }

  // Reads again only when the write is complete, because both use the same buffer. The first error
  // ends the chain and with it the last reference to the stream.
  void echo(const std::shared_ptr<Stream>& stream) {
    auto buffer = std::make_shared<std::array<char, 4096>>();
    stream->async_read_some(asio::buffer(*buffer), [this, stream, buffer](const error_code& error, std::size_t n) {
      if (error) return;
      asio::async_write(*stream, asio::buffer(buffer->data(), n),
                        [this, stream, buffer](const error_code& failed, std::size_t) {
                          if (!failed) echo(stream);
                        });
    });
  }

  // Declared first so that it is destroyed last, after the acceptor and the streams that work on
  // it.
  asio::io_context io_;
  ssl::context context_;
  tcp::acceptor acceptor_;
  After after_;
  std::string port_;
  std::vector<std::shared_ptr<Stream>> silent_;  // used by the server's thread only
  // Guards sessions_, which the server's thread fills and the test's thread reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Session> sessions_;
  std::thread thread_;
};

// A plain peer for the stream: a listener on 127.0.0.1 whose connections the
// test accepts and drives itself, without a thread (the kernel completes the
// client's connect before the test accepts it).
class PlainPeer {
 public:
  // This constructor of the acceptor opens, binds and listens, so a client can connect as soon as
  // the object exists.
  PlainPeer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  // Blocks without a time limit, so the tests assert that their connect succeeded before they call
  // it.
  tcp::socket accept() { return acceptor_.accept(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

// Blocks until all `size` bytes are there; asio::read throws if the connection ends earlier, which
// fails the test.
std::string readExactly(tcp::socket& socket, std::size_t size) {
  std::string bytes(size, '\0');
  asio::read(socket, asio::buffer(bytes));
  return bytes;
}

// Sends `text` and reads as many bytes back.
std::string echoed(ClientStream& stream, const std::string& text) {
  // A failure is returned as text in place of the echo, so the caller's comparison fails with the
  // reason in its message.
  if (auto failed = stream.write(text, ample())) return "write failed: " + failed->text();
  std::string back;
  std::array<char, 1024> buffer{};
  // One readSome() may deliver only part of the echo, so the pieces are gathered until the length
  // is reached.
  while (back.size() < text.size()) {
    std::size_t got = 0;
    if (auto failed = stream.readSome(buffer, got, ample())) return "read failed: " + failed->text();
    back.append(buffer.data(), got);
  }
  return back;
}

// Throws when the trust settings cannot be loaded, which ends the test with the reason instead of
// with a null context in the handshake.
std::shared_ptr<ssl::context> clientContext(const ClientTrust& trust) {
  auto made = makeClientContext(trust);
  if (const auto* failed = std::get_if<TrustFailure>(&made)) throw std::runtime_error(failed->reason);
  return std::get<std::shared_ptr<ssl::context>>(made);
}

std::string kindName(Failure::Kind kind) {
  // There is no default branch, so a compiler can warn when a kind is added and not named here.
  switch (kind) {
    case Failure::Kind::Deadline: return "Deadline";
    case Failure::Kind::Interrupted: return "Interrupted";
    case Failure::Kind::Resolve: return "Resolve";
    case Failure::Kind::Io: return "Io";
    case Failure::Kind::Certificate: return "Certificate";
    case Failure::Kind::Unverifiable: return "Unverifiable";
  }
  return "?";
}

// A failure as "<kind>: <text>", or "(success)".
std::string outcome(const std::optional<Failure>& failure) {
  return failure ? kindName(failure->kind) + ": " + failure->text() : "(success)";
}

// Holds the authorities and server certificates for the TLS tests. They are made once for the
// whole suite and are only read by the tests, so no test depends on the order in which they run.
class ClientStreamTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must exist before anything is issued, and the authorities before the servers, since each
    // server certificate is made with the authority passed to it.
    certificates = std::make_unique<TestCertificates>();
    trustedCa = certificates->authority("trusted-ca");
    otherCa = certificates->authority("other-ca");
    forLocalhost = certificates->server("for-localhost", trustedCa, {"DNS:localhost"});
    forOtherName = certificates->server("for-other-name", trustedCa, {"DNS:mail.corvane.test"});
    forIp = certificates->server("for-ip", trustedCa, {"IP:127.0.0.1"});
    forIpv6 = certificates->server("for-ipv6", trustedCa, {"IP:::1"});
    wildcard = certificates->server("wildcard", trustedCa, {"DNS:*.corvane.test"});
    // A plain text pattern "m*" would match "mail"; the table below expects that the certificate
    // check does not accept it.
    partialWildcard = certificates->server("partial-wildcard", trustedCa, {"DNS:m*.corvane.test"});
    // Carries both the name and the address the tests dial, so that the unknown authority is the
    // only possible reason to reject it.
    fromOtherCa = certificates->server("from-other-ca", otherCa, {"DNS:localhost", "IP:127.0.0.1"});
  }
  // Releases the certificates while the suite is being torn down and not at the end of the
  // program, where the order of static objects would matter.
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
    std::string listen;
    std::string peer;  // what the certificate is checked for
    ClientTrust trust;
    std::string outcome;     // of the handshake
    std::string serverName;  // the server name indication the server saw
  };
  // Trusts the test authority alone. The next one leaves systemStore at its default, for the cases
  // that trust the system's store as well.
  const ClientTrust trusted{.caFile = trustedCa, .systemStore = false};
  const ClientTrust trustedAndSystem{.caFile = trustedCa};
  // Whether `peer` is a name or an address decides two things: which entries of the certificate
  // count, and whether a server name is sent. Addresses expect an empty serverName, and a name is
  // sent as written, capitals included. A wildcard stands for exactly one whole label:
  // *.corvane.test covers mail.corvane.test, but neither corvane.test nor a.mail.corvane.test.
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
    // A server for each case, so that sessions(1) can hold only this case's client.
    TlsServer server(c.server, c.listen);
    ClientStream stream;
    // Connects to the listening address while the handshake is given `peer`. That way names such
    // as mail.corvane.test can be verified without being resolved.
    ASSERT_EQ(outcome(stream.connect(c.listen, server.port(), ample())), "(success)");
    EXPECT_EQ(outcome(stream.handshake(clientContext(c.trust), c.peer, ample())), c.outcome);
    // Waits for the server's side of the handshake, which ends on another thread and possibly
    // later than the client's.
    const auto sessions = server.sessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    if (c.outcome == "(success)") {
      EXPECT_TRUE(stream.tls());
      EXPECT_TRUE(stream.isOpen());
      // Data has to pass in both directions too; a handshake that merely reports success would not
      // be enough.
      EXPECT_EQ(echoed(stream, "over TLS\r\n"), "over TLS\r\n");
      EXPECT_TRUE(sessions[0].handshook);
      EXPECT_EQ(sessions[0].serverName, c.serverName);
    } else {
      // A rejected certificate closes the stream, so a caller cannot go on to write over an
      // unverified connection.
      EXPECT_TRUE(stream.closed());
      EXPECT_FALSE(stream.isOpen());
      // The server sees the handshake fail as well, because the client leaves without completing
      // its part.
      EXPECT_FALSE(sessions[0].handshook);
      // The client spoke no further than its hello.
      if (!c.peer.empty()) {
        EXPECT_EQ(sessions[0].serverName, c.serverName);
      }
    }
  }
}

TEST_F(ClientStreamTls, APeerThatNeverAnswersTheHelloRunsIntoTheDeadline) {
  // The connection itself succeeds and only the answer to the TLS hello is missing, so the wait
  // under test is the one inside handshake().
  const SilentListener silent;
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connect("127.0.0.1", std::to_string(silent.port()), ample())), "(success)");
  // Taken before the Deadline is built in the call below, so the time measured cannot come out
  // shorter than the 300 ms allowed.
  const auto start = Clock::now();
  const auto failed =
      stream.handshake(clientContext({.caFile = trustedCa}), "localhost", Deadline(300ms, "timed out after 300ms"));
  const auto took = Clock::now() - start;
  EXPECT_EQ(outcome(failed), "Deadline: timed out after 300ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + kLateness);
  EXPECT_TRUE(stream.closed());
}

TEST_F(ClientStreamTls, AReadThatGetsNothingRunsIntoTheDeadline) {
  TlsServer server(forLocalhost, "127.0.0.1", TlsServer::After::Silent);
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connect("127.0.0.1", server.port(), ample())), "(success)");
  ASSERT_EQ(outcome(stream.handshake(clientContext({.caFile = trustedCa}), "localhost", ample())), "(success)");
  // Succeeds although the server never reads: a write is done once the system has taken the bytes,
  // not when the peer has.
  EXPECT_EQ(outcome(stream.write("anyone there?", ample())), "(success)");

  std::array<char, 64> buffer{};
  // A value no read here could produce, since the buffer holds 64 bytes; it shows that a failed
  // read sets `got` to 0 and does not leave it alone.
  std::size_t got = 99;
  const auto start = Clock::now();
  const auto failed = stream.readSome(buffer, got, Deadline(300ms, "timed out after 300ms"));
  const auto took = Clock::now() - start;
  EXPECT_EQ(outcome(failed), "Deadline: timed out after 300ms");
  EXPECT_EQ(got, 0u);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + kLateness);
  // A read that timed out gives up the whole connection, so the write below meets a closed
  // descriptor and fails at once as an Io error, not as a second time-out.
  EXPECT_TRUE(stream.closed());
  // The stream stays closed.
  EXPECT_EQ(outcome(stream.write("again", ample())), "Io: bad file descriptor");
}

TEST(ClientStream, AReadThatGetsNothingOverTcpRunsIntoTheDeadline) {
  // The same wait as in the test before, but without a handshake, so the read goes straight to the
  // TCP socket.
  const SilentListener silent;
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connect("127.0.0.1", std::to_string(silent.port()), ample())), "(success)");
  std::array<char, 64> buffer{};
  std::size_t got = 0;
  const auto start = Clock::now();
  EXPECT_EQ(outcome(stream.readSome(buffer, got, Deadline(300ms, "timed out after 300ms"))),
            "Deadline: timed out after 300ms");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + kLateness);
}

TEST(ClientStream, AWriteThePeerNeverTakesRunsIntoTheDeadline) {
  const SilentListener silent;
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connect("127.0.0.1", std::to_string(silent.port()), ample())), "(success)");
  // Far more than the socket buffers of both ends hold.
  const std::string bytes(64 * 1024 * 1024, 'x');
  const auto start = Clock::now();
  EXPECT_EQ(outcome(stream.write(bytes, Deadline(300ms, "timed out after 300ms"))), "Deadline: timed out after 300ms");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + kLateness);
  // Part of the bytes may have gone out, and the peer could not tell where the next message
  // starts, so the stream does not stay usable.
  EXPECT_TRUE(stream.closed());
}

TEST(ClientStream, AConnectThatNeverCompletesRunsIntoTheDeadline) {
  // A full accept queue: the next connection request is dropped unanswered.
  const SilentListener listener(0);
  // On Linux a backlog of 0 still leaves room for one connection. This one fills it, and has to
  // stay open until the connect under test is over.
  const int filler = corvane::testing::connectToLoopback(listener.port());
  ClientStream stream;
  const auto start = Clock::now();
  const auto failed =
      stream.connect("127.0.0.1", std::to_string(listener.port()), Deadline(300ms, "timed out after 300ms"));
  EXPECT_EQ(outcome(failed), "Deadline: timed out after 300ms");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + kLateness);
  EXPECT_TRUE(stream.closed());
  ::close(filler);
}

TEST(ClientStream, ConnectFailures) {
  // Holds a port on which connections are refused, and lives until the end of the test so that the
  // refusal does not depend on a port number that happens to be free.
  const corvane::testing::RefusingPort refusing;
  ClientStream refused;
  const auto failure = refused.connect("127.0.0.1", std::to_string(refusing.port()), ample());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, Failure::Kind::Io);
  // Compared as an error code as well as by its text, since callers may branch on the code.
  EXPECT_EQ(failure->error, asio::error::connection_refused);
  EXPECT_EQ(failure->text(), "connection refused");
  EXPECT_TRUE(refused.closed());

  // Found or not depends on the resolver at hand; it is a failure to resolve either way.
  ClientStream unknown;
  // Names under .invalid are reserved and never exist, so this cannot succeed. Resolvers differ in
  // the error they give, so only the kind is fixed and the code merely has to be set.
  const auto unresolved = unknown.connect("mail.corvane.invalid", "25", ample());
  ASSERT_TRUE(unresolved.has_value());
  EXPECT_EQ(unresolved->kind, Failure::Kind::Resolve);
  EXPECT_TRUE(static_cast<bool>(unresolved->error));
  // `reason` stays empty when the error code tells the story; text() then describes the code.
  EXPECT_EQ(unresolved->reason, "");

  const corvane::testing::TempDir directory;
  ClientStream local;
  // The directory is new and nothing was created under this name, so the connect finds no socket
  // file.
  EXPECT_EQ(outcome(local.connectLocal(directory.file("missing.sock"), ample())), "Io: no such file or directory");

  // A deadline that has passed already: nothing is tried.
  PlainPeer peer;
  ClientStream late;
  // The peer is listening, so a connect that was tried would succeed. The failure shows that the
  // deadline is looked at first, and its own text is what comes back.
  EXPECT_EQ(outcome(late.connect("127.0.0.1", peer.port(), Deadline(0ms, "the call's deadline passed"))),
            "Deadline: the call's deadline passed");

  // TLS needs a TCP connection first.
  ClientStream unconnected;
  // Reported as an error of the stream and not of the certificate, because nothing was exchanged
  // yet.
  EXPECT_EQ(outcome(unconnected.handshake(clientContext({}), "localhost", ample())),
            "Io: transport endpoint is not connected");
}

TEST(ClientStream, CarriesBytesOverTcpBothWaysUntilThePeerCloses) {
  PlainPeer peer;
  ClientStream stream;
  // "localhost" is resolved; of its addresses only 127.0.0.1 listens.
  ASSERT_EQ(outcome(stream.connect("localhost", peer.port(), ample())), "(success)");
  // The connection is already waiting in the listener's queue, so this returns without a second
  // thread.
  tcp::socket server = peer.accept();
  EXPECT_FALSE(stream.tls());
  EXPECT_TRUE(stream.isOpen());

  // The length is given because the text holds a NUL byte: 6 bytes of "PING" with its line end, 1
  // NUL and 6 of "binary" make 13. Without it the string would stop after 6.
  const std::string request("PING\r\n\0binary", 13);
  ASSERT_EQ(outcome(stream.write(request, ample())), "(success)");
  EXPECT_EQ(readExactly(server, request.size()), request);
  asio::write(server, asio::buffer(std::string("+PONG\r\n")));
  std::array<char, 64> buffer{};
  std::size_t got = 0;
  ASSERT_EQ(outcome(stream.readSome(buffer, got, ample())), "(success)");
  EXPECT_EQ(std::string(buffer.data(), got), "+PONG\r\n");

  // Closes the peer's end in good order; the client's next read reports that in words, sets `got`
  // to 0 and closes its own side.
  server.close();
  EXPECT_EQ(outcome(stream.readSome(buffer, got, ample())), "Io: connection closed by the server");
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(stream.closed());
}

TEST(ClientStream, CarriesBytesOverAUnixSocket) {
  const corvane::testing::TempDir directory;
  const std::string path = directory.file("peer.sock");
  // Used only for blocking calls, so it is never run. The same holds for the one in PlainPeer.
  asio::io_context io;
  // Creates the socket file, so it has to come before connectLocal(). `directory` is declared
  // earlier and therefore removed only after the acceptor is closed.
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connectLocal(path, ample())), "(success)");
  asio::local::stream_protocol::socket server = acceptor.accept();

  ASSERT_EQ(outcome(stream.write("over a unix socket", ample())), "(success)");
  // 18 is the length of "over a unix socket"; asio::read fills the string exactly and waits for
  // all of it.
  std::string received(18, '\0');
  asio::read(server, asio::buffer(received));
  EXPECT_EQ(received, "over a unix socket");
  asio::write(server, asio::buffer(std::string("back")));
  std::array<char, 16> buffer{};
  std::size_t got = 0;
  ASSERT_EQ(outcome(stream.readSome(buffer, got, ample())), "(success)");
  EXPECT_EQ(std::string(buffer.data(), got), "back");
}

TEST(ClientStream, StillOpenOnlyWhileThePeerIsQuiet) {
  PlainPeer peer;
  ClientStream quiet;
  ClientStream chatty;
  ClientStream closing;
  ASSERT_EQ(outcome(quiet.connect("127.0.0.1", peer.port(), ample())), "(success)");
  // Accepted right after its own connect, so that each server socket is sure to belong to the
  // stream it is named for; the other two follow the same order.
  tcp::socket toQuiet = peer.accept();
  ASSERT_EQ(outcome(chatty.connect("127.0.0.1", peer.port(), ample())), "(success)");
  tcp::socket toChatty = peer.accept();
  ASSERT_EQ(outcome(closing.connect("127.0.0.1", peer.port(), ample())), "(success)");
  tcp::socket toClosing = peer.accept();

  EXPECT_TRUE(quiet.stillOpen());
  // Nobody asked for these bytes. A stream with unread data must not be reused, since the next
  // reply read from it would start with them.
  asio::write(toChatty, asio::buffer(std::string("unasked")));
  toClosing.close();
  // The bytes and the end of the stream reach the other end in moments.
  const auto until = Clock::now() + 10s;
  while ((chatty.stillOpen() || closing.stillOpen()) && Clock::now() < until) std::this_thread::sleep_for(5ms);
  // Has unread bytes, and the next one has met the end of the stream; stillOpen() says no to both,
  // though only one was closed by its peer.
  EXPECT_FALSE(chatty.stillOpen());
  EXPECT_FALSE(closing.stillOpen());
  // Asked again after the loop: looking at a quiet stream must not disturb it.
  EXPECT_TRUE(quiet.stillOpen());
  quiet.close();
  EXPECT_FALSE(quiet.stillOpen());
  // A stream that was never connected answers no, without an error.
  EXPECT_FALSE(ClientStream().stillOpen());
}

TEST(ClientStream, InterruptEndsTheWaitOfAnotherThreadAndEveryLaterStep) {
  PlainPeer peer;
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connect("127.0.0.1", peer.port(), ample())), "(success)");
  tcp::socket server = peer.accept();

  // Written by the reader thread and read here only after join(), so neither this nor `ended`
  // needs a lock.
  std::string result;
  Clock::time_point ended;
  std::thread reader([&] {
    std::array<char, 16> buffer{};
    std::size_t got = 0;
    // A default Deadline sets no time limit here, so only the interrupt can end this read.
    result = outcome(stream.readSome(buffer, got, Deadline()));
    ended = Clock::now();
  });
  // Gives the reader time to get into its wait. Should it be slower, the result is the same, since
  // an interrupt also ends the steps that start after it.
  std::this_thread::sleep_for(100ms);
  const auto interrupted = Clock::now();
  stream.interrupt();
  reader.join();
  EXPECT_EQ(result, "Interrupted: interrupted");
  EXPECT_LT(ended - interrupted, kLateness);
  EXPECT_TRUE(stream.closed());
  // Still "Interrupted" and not "bad file descriptor": the interrupt is remembered and reported
  // ahead of the closed socket.
  EXPECT_EQ(outcome(stream.write("later", ample())), "Interrupted: interrupted");
}

TEST(ClientStream, AStopCheckEndsTheWait) {
  PlainPeer peer;
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connect("127.0.0.1", peer.port(), ample())), "(success)");
  tcp::socket server = peer.accept();

  // Atomic because the reader's thread asks for it through the stop check while this thread sets
  // it.
  std::atomic<bool> cancelled = false;
  Deadline deadline;
  // An empty answer means go on; a text ends the wait and becomes the text of the failure, whose
  // kind is still Deadline.
  deadline.stopWhen([&]() -> std::optional<std::string> {
    if (cancelled) return "the call was cancelled";
    return std::nullopt;
  });
  std::string result;
  std::thread reader([&] {
    std::array<char, 16> buffer{};
    std::size_t got = 0;
    result = outcome(stream.readSome(buffer, got, deadline));
  });
  std::this_thread::sleep_for(100ms);
  // Nothing wakes the reader here, so the read has to ask the check again and again while it
  // waits; if it asked only once at the start, the join would hang.
  cancelled = true;
  reader.join();
  EXPECT_EQ(result, "Deadline: the call was cancelled");
  EXPECT_TRUE(stream.closed());
}

TEST(ClientStream, AWriteStoppedBeforeItStartsLeavesTheStreamGood) {
  PlainPeer peer;
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connect("127.0.0.1", peer.port(), ample())), "(success)");
  tcp::socket server = peer.accept();

  // The deadline is over before the first byte is sent. No part of the message is on its way,
  // which is why the stream may stay open, unlike after a write that was stopped midway.
  EXPECT_EQ(outcome(stream.write("never sent", Deadline(0ms, "timed out"))), "Deadline: timed out");
  EXPECT_TRUE(stream.isOpen());
  ASSERT_EQ(outcome(stream.write("sent", ample())), "(success)");
  // These are the first bytes the peer gets. Had anything of "never sent" gone out, they would
  // read "neve".
  EXPECT_EQ(readExactly(server, 4), "sent");

  // A read whose deadline has passed ends the stream: it may have been under way.
  std::array<char, 16> buffer{};
  std::size_t got = 0;
  EXPECT_EQ(outcome(stream.readSome(buffer, got, Deadline(0ms, "timed out"))), "Deadline: timed out");
  EXPECT_TRUE(stream.closed());
}

TEST(Describe, TheSystemsTextInLowerCaseAndTheEndOfTheStreamInWords) {
  struct Case {
    error_code error;
    std::string text;
  };
  // An orderly end and a TLS connection cut off without its closing message get the same words,
  // since to a caller both mean that the server is gone.
  const Case cases[] = {
      {asio::error::eof, "connection closed by the server"},
      {ssl::error::stream_truncated, "connection closed by the server"},
      {asio::error::connection_refused, "connection refused"},
      {asio::error::host_not_found, "host not found (authoritative)"},
      {asio::error::not_connected, "transport endpoint is not connected"},
      // A text that starts with an abbreviation keeps it.
      {error_code(EDOTDOT, boost::system::system_category()), "RFS specific error"},
  };
  // The system's own message is added on failure, to show what describe() started from.
  for (const auto& c : cases) EXPECT_EQ(describe(c.error), c.text) << c.error.message();
  // With no reason given, text() falls back to describing the error; in the next check both are
  // set and the reason wins.
  EXPECT_EQ((Failure{.kind = Failure::Kind::Io, .error = asio::error::connection_reset}.text()),
            "connection reset by peer");
  EXPECT_EQ((Failure{.kind = Failure::Kind::Deadline, .reason = "timed out", .error = asio::error::timed_out}.text()),
            "timed out");
}

}  // namespace
}  // namespace corvane::net
