// The client stream over TCP and unix sockets: bytes both ways, deadlines,
// interruption and connect failures.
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

// No bytes arrive, so await keeps waking until the deadline gives its reason.
TEST(ClientStream, AReadThatGetsNothingOverTcpRunsIntoTheDeadline) {
  const SilentListener silent;
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connect("127.0.0.1", std::to_string(silent.port()), ample())), "(success)");
  std::array<char, 64> buffer{};
  std::size_t got = 0;
  // Taken before the Deadline is built, whose 300 ms count from its construction, so the lower
  // bound below holds exactly.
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
  // write ends well only when all bytes are taken, so filling the buffers is not enough to finish
  // it.
  EXPECT_EQ(outcome(stream.write(bytes, Deadline(300ms, "timed out after 300ms"))), "Deadline: timed out after 300ms");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + kLateness);
  // Part of the bytes may have gone out, so the stream cannot be used again, unlike after a write
  // stopped before it starts.
  EXPECT_TRUE(stream.closed());
}

TEST(ClientStream, AConnectThatNeverCompletesRunsIntoTheDeadline) {
  // A full accept queue: the next connection request is dropped unanswered.
  const SilentListener listener(0);
  // Stays open until the end of the test, so that the queue is still full while the stream dials.
  const int filler = corvane::testing::connectToLoopback(listener.port());
  ClientStream stream;
  const auto start = Clock::now();
  // A numeric address and port skip the resolver, so the whole wait is for the connection itself.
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
  const corvane::testing::RefusingPort refusing;
  ClientStream refused;
  const auto failure = refused.connect("127.0.0.1", std::to_string(refusing.port()), ample());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, Failure::Kind::Io);
  // The code is kept as the system gave it; only text() lowers the first letter.
  EXPECT_EQ(failure->error, asio::error::connection_refused);
  EXPECT_EQ(failure->text(), "connection refused");
  EXPECT_TRUE(refused.closed());

  // Found or not depends on the resolver at hand; it is a failure to resolve either way.
  ClientStream unknown;
  // The name is no address, so this goes through Resolution. The .invalid domain is reserved for
  // names that do not exist.
  const auto unresolved = unknown.connect("mail.corvane.invalid", "25", ample());
  ASSERT_TRUE(unresolved.has_value());
  EXPECT_EQ(unresolved->kind, Failure::Kind::Resolve);
  EXPECT_TRUE(static_cast<bool>(unresolved->error));
  // The resolver's code says why, and text() describes that code when the reason is empty.
  EXPECT_EQ(unresolved->reason, "");

  const corvane::testing::TempDir directory;
  ClientStream local;
  // The directory exists but the socket file does not, so the connect itself fails.
  EXPECT_EQ(outcome(local.connectLocal(directory.file("missing.sock"), ample())), "Io: no such file or directory");

  // A deadline that has passed already: nothing is tried.
  PlainPeer peer;
  ClientStream late;
  // A zero timeout has passed as soon as it is set, since exceeded() compares with >=. connect
  // therefore stops at its first check, before dialling.
  EXPECT_EQ(outcome(late.connect("127.0.0.1", peer.port(), Deadline(0ms, "the call's deadline passed"))),
            "Deadline: the call's deadline passed");

  // TLS needs a TCP connection first.
  ClientStream unconnected;
  // The stream holds no socket yet, so handshake returns before it uses the context or the peer
  // name.
  EXPECT_EQ(outcome(unconnected.handshake(clientContext({}), "localhost", ample())),
            "Io: transport endpoint is not connected");
}

TEST(ClientStream, CarriesBytesOverTcpBothWaysUntilThePeerCloses) {
  PlainPeer peer;
  ClientStream stream;
  // "localhost" is resolved; of its addresses only 127.0.0.1 listens.
  ASSERT_EQ(outcome(stream.connect("localhost", peer.port(), ample())), "(success)");
  tcp::socket server = peer.accept();
  EXPECT_FALSE(stream.tls());
  EXPECT_TRUE(stream.isOpen());

  // The length is given because the text holds a NUL: 6 bytes before it, the NUL and 6 after make
  // 13. Without it the string would end after "PING\r\n".
  const std::string request("PING\r\n\0binary", 13);
  ASSERT_EQ(outcome(stream.write(request, ample())), "(success)");
  EXPECT_EQ(readExactly(server, request.size()), request);
  asio::write(server, asio::buffer(std::string("+PONG\r\n")));
  std::array<char, 64> buffer{};
  std::size_t got = 0;
  ASSERT_EQ(outcome(stream.readSome(buffer, got, ample())), "(success)");
  // readSome gives what has arrived, so got and not the buffer's size bounds the text.
  EXPECT_EQ(std::string(buffer.data(), got), "+PONG\r\n");

  server.close();
  EXPECT_EQ(outcome(stream.readSome(buffer, got, ample())), "Io: connection closed by the server");
  // The read before left 7 here; readSome sets it to 0 before it starts, so a failure never shows
  // an old count.
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(stream.closed());
}

TEST(ClientStream, CarriesBytesOverAUnixSocket) {
  const corvane::testing::TempDir directory;
  const std::string path = directory.file("peer.sock");
  asio::io_context io;
  // Listens from its construction, so the connect below can finish on this same thread before
  // accept is called.
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connectLocal(path, ample())), "(success)");
  asio::local::stream_protocol::socket server = acceptor.accept();

  ASSERT_EQ(outcome(stream.write("over a unix socket", ample())), "(success)");
  // asio::read fills the whole buffer, so its size must be exactly that of the 18 bytes sent, or
  // the test would wait for more.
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
  // Each client is accepted before the next one connects, which pairs every server socket with its
  // own client.
  ASSERT_EQ(outcome(quiet.connect("127.0.0.1", peer.port(), ample())), "(success)");
  tcp::socket toQuiet = peer.accept();
  ASSERT_EQ(outcome(chatty.connect("127.0.0.1", peer.port(), ample())), "(success)");
  tcp::socket toChatty = peer.accept();
  ASSERT_EQ(outcome(closing.connect("127.0.0.1", peer.port(), ample())), "(success)");
  tcp::socket toClosing = peer.accept();

  // An open connection with nothing to read makes poll return 0 at once.
  EXPECT_TRUE(quiet.stillOpen());
  asio::write(toChatty, asio::buffer(std::string("unasked")));
  toClosing.close();
  // The bytes and the end of the stream reach the other end in moments.
  const auto until = Clock::now() + 10s;
  while ((chatty.stillOpen() || closing.stillOpen()) && Clock::now() < until) std::this_thread::sleep_for(5ms);
  // stillOpen does not consume the bytes, so asking again gives the same answer.
  EXPECT_FALSE(chatty.stillOpen());
  EXPECT_FALSE(closing.stillOpen());
  EXPECT_TRUE(quiet.stillOpen());
  quiet.close();
  EXPECT_FALSE(quiet.stillOpen());
  // A stream that was never connected is not open either, and no descriptor is looked at.
  EXPECT_FALSE(ClientStream().stillOpen());
}

TEST(ClientStream, InterruptEndsTheWaitOfAnotherThreadAndEveryLaterStep) {
  PlainPeer peer;
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connect("127.0.0.1", peer.port(), ample())), "(success)");
  tcp::socket server = peer.accept();

  // Written by the reader thread and read here only after join, so these two need no lock.
  std::string result;
  Clock::time_point ended;
  std::thread reader([&] {
    std::array<char, 16> buffer{};
    std::size_t got = 0;
    // This deadline has neither a time limit nor a stop check, so with a silent peer only
    // interrupt() can end the read.
    result = outcome(stream.readSome(buffer, got, Deadline()));
    ended = Clock::now();
  });
  // Gives the reader time to be waiting. Were it slower, the flag would still stop it at its first
  // check.
  std::this_thread::sleep_for(100ms);
  const auto interrupted = Clock::now();
  stream.interrupt();
  reader.join();
  EXPECT_EQ(result, "Interrupted: interrupted");
  // await looks at the flag at most 50 ms apart, so the end comes soon after but not at once.
  EXPECT_LT(ended - interrupted, kLateness);
  EXPECT_TRUE(stream.closed());
  // The flag is not cleared, so write stops at its first check and reports the interruption rather
  // than the closed stream.
  EXPECT_EQ(outcome(stream.write("later", ample())), "Interrupted: interrupted");
}

TEST(ClientStream, AStopCheckEndsTheWait) {
  PlainPeer peer;
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connect("127.0.0.1", peer.port(), ample())), "(success)");
  tcp::socket server = peer.accept();

  // Atomic because this thread sets it while the reader looks at it through the stop check.
  std::atomic<bool> cancelled = false;
  Deadline deadline;
  // Holds a reference to the flag, which must outlive each step that uses the deadline.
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
  cancelled = true;
  reader.join();
  // A stop check has no kind of its own: it comes as Deadline, with the text that the check gave.
  EXPECT_EQ(result, "Deadline: the call was cancelled");
  EXPECT_TRUE(stream.closed());
}

TEST(ClientStream, AWriteStoppedBeforeItStartsLeavesTheStreamGood) {
  PlainPeer peer;
  ClientStream stream;
  ASSERT_EQ(outcome(stream.connect("127.0.0.1", peer.port(), ample())), "(success)");
  tcp::socket server = peer.accept();

  // The zero timeout is noticed before any operation starts, the one failure that leaves the
  // stream open.
  EXPECT_EQ(outcome(stream.write("never sent", Deadline(0ms, "timed out"))), "Deadline: timed out");
  EXPECT_TRUE(stream.isOpen());
  ASSERT_EQ(outcome(stream.write("sent", ample())), "(success)");
  // Also shows that nothing of the first write went out, or these 4 bytes would be "neve".
  EXPECT_EQ(readExactly(server, 4), "sent");

  // A read whose deadline has passed ends the stream: it may have been under way.
  std::array<char, 16> buffer{};
  std::size_t got = 0;
  // Same zero timeout as for the write, but the read has already been started when it is noticed.
  EXPECT_EQ(outcome(stream.readSome(buffer, got, Deadline(0ms, "timed out"))), "Deadline: timed out");
  EXPECT_TRUE(stream.closed());
}

TEST(Describe, TheSystemsTextInLowerCaseAndTheEndOfTheStreamInWords) {
  struct Case {
    error_code error;
    std::string text;
  };
  // The system's texts are worded as on Linux, which also defines EDOTDOT.
  const Case cases[] = {
      {asio::error::eof, "connection closed by the server"},
      {ssl::error::stream_truncated, "connection closed by the server"},
      {asio::error::connection_refused, "connection refused"},
      {asio::error::host_not_found, "host not found (authoritative)"},
      {asio::error::not_connected, "transport endpoint is not connected"},
      // A text that starts with an abbreviation keeps it.
      {error_code(EDOTDOT, boost::system::system_category()), "RFS specific error"},
  };
  // A failed comparison also prints the text before describe changed it.
  for (const auto& c : cases) EXPECT_EQ(describe(c.error), c.text) << c.error.message();
  // The outer parentheses keep the commas of the initializer from splitting the macro's arguments.
  EXPECT_EQ((Failure{.kind = Failure::Kind::Io, .error = asio::error::connection_reset}.text()),
            "connection reset by peer");
  // With both set the reason wins, and the error's own text is not shown.
  EXPECT_EQ((Failure{.kind = Failure::Kind::Deadline, .reason = "timed out", .error = asio::error::timed_out}.text()),
            "timed out");
}

}  // namespace
}  // namespace corvane::netclient
