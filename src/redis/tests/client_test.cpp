/*
 * Runs the client against servers that the tests start themselves, and checks exact replies and
 * error texts, pool limits, deadlines, authentication, database selection and recovery from a
 * restart. Most tests build a client from the server's URL and observe the effect over separate
 * connections, which do not count against the client's pool. The helpers reduce a result to one
 * string, so success and failure are compared the same way. Where a test needs a connection to be
 * busy, it blocks it in BLPOP and waits until the server reports the blocked client before going
 * on.
 */
#include "redis/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "redis/tests/counting_client_stats.h"
#include "testing/loopback.h"
#include "testing/redis_server.h"

namespace corvane::redis {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::infoField;
using corvane::testing::ReceivedMessage;
using corvane::testing::RedisServer;
using corvane::testing::RedisServerOptions;
using corvane::testing::RedisSubscriber;
using corvane::testing::SilentListener;

// The deadline is fixed when this is called, so a context that is kept and reused has less time
// left for its second call.
CallContext within(std::chrono::milliseconds time) {
  return CallContext::withDeadline(CallContext::Clock::now() + time);
}

// One static context for the whole program, so the reference returned stays valid in any test or
// thread.
const CallContext& background() {
  static const CallContext context = CallContext::background();
  return context;
}

// Records a non-fatal failure and returns null when the client cannot be made, since the ASSERT
// macros need a function returning void. Callers therefore stop on null themselves before using
// the pointer.
std::unique_ptr<RedisClient> connected(const std::string& url) {
  auto client = NewRedisClient(background(), url);
  if (!client.ok()) {
    ADD_FAILURE() << url << ": " << client.error().message();
    return nullptr;
  }
  return std::move(client.value());
}

// Success becomes a fixed text, so one EXPECT_EQ covers both outcomes and prints the actual error
// when a call expected to succeed does not.
std::string errorOf(const Status& status) { return status.ok() ? "(success)" : status.error().message(); }
template <typename T>
std::string errorOf(const Result<T>& result) {
  return result.ok() ? "(success)" : result.error().message();
}

// These five build the expected replies for whole-value comparison. Status and String differ in
// type even with the same text, so "OK" from SET must be compared with status("OK"), not
// string("OK").
Reply string(std::string text) { return Reply{Reply::Type::String, std::move(text)}; }
Reply status(std::string text) { return Reply{Reply::Type::Status, std::move(text)}; }
Reply integer(long long value) { return Reply{Reply::Type::Integer, "", value}; }
Reply nil() { return Reply{}; }
Reply array(std::vector<Reply> elements) { return Reply{Reply::Type::Array, "", 0, std::move(elements)}; }

// INFO is asked over a new connection, which the server counts too: two calls with nothing in
// between differ by one.
long long connectionsReceived(const RedisServer& server) {
  const auto info = server.connect().command({"INFO", "stats"});
  return std::stoll(infoField(info.text, "total_connections_received"));
}

TEST(RedisClient, PublishedBytesReachASubscriberUnchanged) {
  RedisServer server;
  std::string everyByte;
  // The counter is an int because a char could not reach 256. The bytes include NUL, CR and LF,
  // which would expose code treating the payload as a C string or as lines.
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  std::string large;
  // Stops at the first whole chunk that brings the size to 3 MiB (3145728 bytes) or more, far more
  // than one socket read or write usually carries.
  for (int i = 0; large.size() < 3 * 1024 * 1024; ++i) large += "chunk " + std::to_string(i) + "\r\n";
  // The third row gives its lengths, 24 and 17, because a string built from the literal alone
  // would end at the embedded NUL. Its CRLF, "$5" and "*1" look like protocol framing and must
  // still arrive as plain data.
  const ReceivedMessage cases[] = {
      {"d:tunnelOutbox:device-1", R"({"configChangedEvent":{"configId":"config-42"}})"},
      {"d:tunnelOutbox:device-1", R"({"configChangedEvent":{}})"},
      {std::string("d:tunnelOutbox:odd\r\nid\0!", 24), std::string("line\r\n$5\r\n*1\0tail", 17)},
      {"d:tunnelOutbox:empty", ""},
      {"d:tunnelOutbox:bytes", everyByte},
      {"d:tunnelOutbox:large", large},
  };
  std::vector<std::string> channels;
  for (const auto& c : cases) channels.push_back(c.channel);
  // Subscribes before anything is published, as Redis does not keep messages for later
  // subscribers. The device-1 channel is listed twice, but a client holds a channel once, so one
  // publish still gives one message.
  RedisSubscriber subscriber(server.connect(), channels);

  auto client = connected(server.url());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(errorOf(client->ping(background())), "(success)");
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(client->publish(within(10s), c.channel, c.message)), "(success)");
    const auto received = subscriber.next();
    ASSERT_TRUE(received.has_value()) << c.channel;
    EXPECT_EQ(received->channel, c.channel);
    EXPECT_EQ(received->message.size(), c.message.size());
    // EXPECT_TRUE does not print its operands, so a mismatch in the large payload does not put
    // megabytes in the log; the size is compared separately above.
    EXPECT_TRUE(received->message == c.message) << c.channel;
  }
  // No subscriber on a channel is no failure.
  EXPECT_EQ(errorOf(client->publish(background(), "d:tunnelOutbox:nobody", "x")), "(success)");
}

TEST(RedisClient, PublishCountedAnswersHowManySubscribersReceivedTheMessage) {
  RedisServer server;
  // The two subscriptions overlap on one channel, which gives the counts 0, 1 and 2 in the table
  // below.
  RedisSubscriber first(server.connect(), {"d:tunnelOutbox:one", "d:tunnelOutbox:two"});
  RedisSubscriber second(server.connect(), {"d:tunnelOutbox:two"});
  auto client = connected(server.url());
  ASSERT_NE(client, nullptr);
  const struct {
    std::string channel;
    long long receivers;
  } cases[] = {
      {"d:tunnelOutbox:nobody", 0},
      {"d:tunnelOutbox:one", 1},
      {"d:tunnelOutbox:two", 2},
  };
  for (const auto& c : cases) {
    // The text names its channel, so a message delivered on the wrong one would not match below.
    const std::string message = "to " + c.channel;
    const Result<long long> receivers = client->publishCounted(within(10s), c.channel, message);
    ASSERT_TRUE(receivers.ok()) << c.channel << ": " << receivers.error().message();
    EXPECT_EQ(receivers.value(), c.receivers) << c.channel;
    // publish() sends the same command, and answers success whoever listens.
    EXPECT_EQ(errorOf(client->publish(within(10s), c.channel, message)), "(success)") << c.channel;
  }
  // Each subscriber got each message sent on its channels, twice.
  for (const std::string channel : {"d:tunnelOutbox:one", "d:tunnelOutbox:one", "d:tunnelOutbox:two",
                                    "d:tunnelOutbox:two"}) {
    EXPECT_EQ(first.next(), (ReceivedMessage{channel, "to " + channel}));
  }
  // The second subscriber gets just the two messages of the shared channel; anything sent on the
  // other channel would show up here first.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(second.next(), (ReceivedMessage{"d:tunnelOutbox:two", "to d:tunnelOutbox:two"})) << i;
  }

  // Failures are publish()'s own.
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  server.stop();
  EXPECT_EQ(errorOf(client->publishCounted(background(), "d:tunnelOutbox:one", "down")),
            "cannot connect to " + address + ": connection refused");
  // The server is down as well, yet the deadline is what gets reported: it is checked before any
  // dial.
  EXPECT_EQ(errorOf(client->publishCounted(CallContext::withDeadline(CallContext::Clock::now() - 1s),
                                           "d:tunnelOutbox:one", "late")),
            "the call's deadline passed");
}

// A client that implements publish() only, over a real one: what a client
// written before publishCounted() gets from the interface.
class PublishOnlyClient final : public RedisClient {
 public:
  // Keeps a reference, so the wrapped client must outlive this one.
  explicit PublishOnlyClient(RedisClient& real) : real_(real) {}
  Status ping(const CallContext& ctx) override { return real_.ping(ctx); }
  Status publish(const CallContext& ctx, std::string_view channel, std::string_view message) override {
    return real_.publish(ctx, channel, message);
  }
  Result<Reply> command(const CallContext& ctx, std::vector<std::string> args) override {
    return real_.command(ctx, std::move(args));
  }

 private:
  RedisClient& real_;
};

// publishCounted() is not overridden in the wrapper, so these calls run the interface's own
// version, which goes through publish().
TEST(RedisClient, PublishCountedOfAPublishOnlyClientAnswersUnknownOrThePublishError) {
  RedisServer server;
  RedisSubscriber subscriber(server.connect(), {"d:tunnelOutbox:one"});
  auto real = connected(server.url());
  ASSERT_NE(real, nullptr);
  PublishOnlyClient client(*real);

  const Result<long long> receivers = client.publishCounted(background(), "d:tunnelOutbox:one", "counted?");
  ASSERT_TRUE(receivers.ok()) << receivers.error().message();
  // The value -1 means that the number of receivers is not known; 0 would claim that nobody
  // listened, while the next check shows that the message did arrive.
  EXPECT_EQ(receivers.value(), -1);
  EXPECT_EQ(subscriber.next(), (ReceivedMessage{"d:tunnelOutbox:one", "counted?"}));

  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  server.stop();
  EXPECT_EQ(errorOf(client.publishCounted(background(), "d:tunnelOutbox:one", "down")),
            "cannot connect to " + address + ": connection refused");
}

TEST(RedisClient, CommandsGiveTheServersRepliesAndErrors) {
  RedisServer server;
  // With a single pooled connection, the two CLIENT ID answers compared at the start and end of
  // the test show whether that connection was replaced.
  auto client = connected(server.url() + "?pool_size=1");
  ASSERT_NE(client, nullptr);
  const auto id = client->command(background(), {"CLIENT", "ID"});
  ASSERT_TRUE(id.ok()) << id.error().message();

  struct Case {
    std::vector<std::string> command;
    // Without a value the row expects the command to fail with the text in error.
    std::optional<Reply> reply;
    std::string error;
  };
  // The rows run in order on one server and build on each other: GET and INCR use the value that
  // SET stored, and INCR fails because that value is not a number. INCRBY starts from a missing
  // key, taken as 0, and gives 5. A range of a missing list is an empty array, while GET of a
  // missing key is nil.
  const Case cases[] = {
      {{"SET", "k", std::string("v\0\r\n", 4)}, status("OK"), ""},
      {{"GET", "k"}, string(std::string("v\0\r\n", 4)), ""},
      {{"GET", "missing"}, nil(), ""},
      {{"INCRBY", "n", "5"}, integer(5), ""},
      {{"RPUSH", "list", "a", ""}, integer(2), ""},
      {{"LRANGE", "list", "0", "-1"}, array({string("a"), string("")}), ""},
      {{"LRANGE", "nothing", "0", "-1"}, array({}), ""},
      {{"PUBLISH", "ch", "m"}, integer(0), ""},
      {{"NOSUCHCMD", "x"}, std::nullopt, "ERR unknown command 'NOSUCHCMD', with args beginning with: 'x' "},
      {{"GET"}, std::nullopt, "ERR wrong number of arguments for 'get' command"},
      {{"INCR", "k"}, std::nullopt, "ERR value is not an integer or out of range"},
      {{}, std::nullopt, "redis: empty command"},
  };
  for (const auto& c : cases) {
    // The last row has no words, so its first element must not be read.
    const std::string name = c.command.empty() ? "(none)" : c.command[0];
    const auto reply = client->command(background(), c.command);
    if (c.reply) {
      ASSERT_TRUE(reply.ok()) << name << ": " << reply.error().message();
      EXPECT_EQ(reply.value(), *c.reply) << name;
    } else {
      EXPECT_EQ(errorOf(reply), c.error) << name;
    }
  }
  // Error replies leave the one connection of the pool in use.
  const auto sameId = client->command(background(), {"CLIENT", "ID"});
  ASSERT_TRUE(sameId.ok()) << sameId.error().message();
  // Redis gives every connection its own id and does not reuse it while the server runs, so equal
  // ids mean that the same connection survived the error replies.
  EXPECT_EQ(sameId.value(), id.value());
}

TEST(RedisClient, AuthenticatesWithThePasswordOrUserOfTheUrl) {
  RedisServer server(RedisServerOptions{.password = "s3cret"});
  // The rules enable the user, set its password, and allow all keys, all channels and all
  // commands. The channel rule matters here because accepted users go on to publish.
  const auto created = server.connect().command({"ACL", "SETUSER", "alice", "on", ">wonderland", "~*", "&*", "+@all"});
  ASSERT_EQ(created.text, "OK");
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const std::string wrongPass = "WRONGPASS invalid username-password pair or user is disabled.";

  struct Case {
    std::string userinfo;
    std::string user;  // ACL WHOAMI when accepted
    std::string error;
  };
  // An empty user name with a password means the default user. A user name without a password ends
  // in the same NOAUTH answer as no credentials at all, and an unknown user gets the same text as
  // a wrong password.
  const Case cases[] = {
      {":s3cret@", "default", ""},
      {"default:s3cret@", "default", ""},
      {"alice:wonderland@", "alice", ""},
      {":wrong@", "", wrongPass},
      {"alice:wrong@", "", wrongPass},
      {"bob:wonderland@", "", wrongPass},
      {"", "", "NOAUTH Authentication required."},
      {"alice@", "", "NOAUTH Authentication required."},
  };
  for (const auto& c : cases) {
    const std::string url = "redis://" + c.userinfo + address;
    auto client = NewRedisClient(background(), url);
    // Wrong credentials already show when the client is made, so there is no client to use for
    // these rows.
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(client), c.error) << url;
      continue;
    }
    ASSERT_TRUE(client.ok()) << url << ": " << client.error().message();
    // ACL WHOAMI asks the server which user it sees, which tells alice from default where a
    // successful publish alone would not.
    EXPECT_EQ(client.value()->command(background(), {"ACL", "WHOAMI"}).value(), string(c.user)) << url;
    RedisSubscriber subscriber(server.connect(), {"auth"});
    EXPECT_EQ(errorOf(client.value()->publish(background(), "auth", c.user)), "(success)") << url;
    EXPECT_EQ(subscriber.next(), (ReceivedMessage{"auth", c.user})) << url;
  }

  // The opposite mistake: a password in the URL for a server that has none. The server refuses the
  // AUTH command, and that refusal is the error returned.
  RedisServer open;
  EXPECT_EQ(errorOf(NewRedisClient(background(), "redis://:s3cret@127.0.0.1:" + std::to_string(open.port()))),
            "ERR AUTH <password> called without any password configured for the default user. Are you sure your "
            "configuration is correct?");
}

TEST(RedisClient, SelectsTheDatabaseOfTheUrl) {
  RedisServer server(RedisServerOptions{.unixSocket = true});
  const std::string tcp = server.url();
  const std::string local = "unix://" + server.unixSocketPath();
  // The database may be given as a path or as db= on TCP, and as db= on a unix socket, where the
  // path already names the socket. With neither, or with a bare slash, it is 0.
  const std::pair<std::string, int> cases[] = {
      {tcp, 0},          {tcp + "/", 0}, {tcp + "/3", 3},      {tcp + "?db=5", 5},
      {tcp + "/15", 15}, {local, 0},     {local + "?db=2", 2},
  };
  for (const auto& [url, database] : cases) {
    auto client = connected(url);
    ASSERT_NE(client, nullptr);
    const auto info = client->command(background(), {"CLIENT", "INFO"});
    ASSERT_TRUE(info.ok()) << url << ": " << info.error().message();
    // The spaces on both sides make the match exact: " db=1 " is not found in " db=15 ".
    EXPECT_NE(info->text.find(" db=" + std::to_string(database) + " "), std::string::npos) << url << ": " << info->text;
    // Contains the URL, so a value left by an earlier row on the same database cannot pass for
    // this one; three rows share database 0.
    const std::string value = "written through " + url;
    ASSERT_EQ(errorOf(client->command(background(), {"SET", "where", value})), "(success)");
    // Reads the key back over a separate connection that selects the database itself, so the check
    // does not rely on the client's own choice.
    auto check = server.connect();
    ASSERT_EQ(check.command({"SELECT", std::to_string(database)}).text, "OK");
    EXPECT_EQ(check.command({"GET", "where"}).text, value) << url;
  }
  // The server accepted 15 in the table above and refuses 16, so this is the first index out of
  // range.
  EXPECT_EQ(errorOf(NewRedisClient(background(), tcp + "/16")), "ERR DB index is out of range");
}

TEST(RedisClient, TalksOverAUnixSocket) {
  RedisServer server(RedisServerOptions{.unixSocket = true});
  RedisSubscriber subscriber(server.connect(), {"over-unix"});
  auto client = connected("unix://" + server.unixSocketPath());
  ASSERT_NE(client, nullptr);
  // The length of 19 counts the CRLF and the embedded NUL, where a string made from the bare
  // literal would stop at 12.
  const std::string message("over\r\na unix\0socket", 19);
  EXPECT_EQ(errorOf(client->publish(background(), "over-unix", message)), "(success)");
  EXPECT_EQ(subscriber.next(), (ReceivedMessage{"over-unix", message}));
  const auto info = client->command(background(), {"CLIENT", "INFO"});
  ASSERT_TRUE(info.ok());
  // For a unix socket the server reports a path as the client's address, so it begins with a
  // slash; over TCP it would begin with an IP address.
  EXPECT_NE(info->text.find(" addr=/"), std::string::npos) << info->text;

  const std::string missing = server.unixSocketPath() + ".missing";
  EXPECT_EQ(errorOf(NewRedisClient(background(), "unix://" + missing)),
            "cannot connect to unix socket " + missing + ": no such file or directory");
}

TEST(RedisClient, CarriesOnAfterTheServerRestarts) {
  RedisServer server;
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  auto client = connected(server.url() + "?pool_size=2");
  ASSERT_NE(client, nullptr);
  {
    // Lives in its own block, so this subscriber is gone before the server stops; a new one is
    // made after the restart.
    RedisSubscriber subscriber(server.connect(), {"restart"});
    EXPECT_EQ(errorOf(client->publish(background(), "restart", "before")), "(success)");
    EXPECT_EQ(subscriber.next(), (ReceivedMessage{"restart", "before"}));
  }

  server.stop();
  const std::string refused = "cannot connect to " + address + ": connection refused";
  // The client may still hold a connection from before the stop. The expected error is that of a
  // new dial, so the dead connection must not surface as a read or write failure.
  EXPECT_EQ(errorOf(client->publish(background(), "restart", "while down")), refused);
  EXPECT_EQ(errorOf(client->ping(within(5s))), refused);
  // The error names the host as the URL wrote it, not an address it resolved to.
  EXPECT_EQ(errorOf(NewRedisClient(background(), "redis://localhost:" + std::to_string(server.port()))),
            "cannot connect to localhost:" + std::to_string(server.port()) + ": connection refused");

  server.start();
  // Subscriptions do not survive a server restart, so the listener has to subscribe again before
  // the publish.
  RedisSubscriber subscriber(server.connect(), {"restart"});
  EXPECT_EQ(errorOf(client->publish(background(), "restart", "after")), "(success)");
  EXPECT_EQ(subscriber.next(), (ReceivedMessage{"restart", "after"}));
  EXPECT_EQ(errorOf(client->ping(background())), "(success)");
}

TEST(RedisClient, ManyPublishersShareAPoolOfFour) {
  RedisServer server;
  RedisSubscriber subscriber(server.connect(), {"fan-in"});
  // Taken after the subscriber has connected, so its connection is not counted as one of the
  // pool's.
  const long long connectionsBefore = connectionsReceived(server);
  auto client = connected(server.url() + "?pool_size=4");
  ASSERT_NE(client, nullptr);

  // Eight threads for each connection of the pool, 32 × 25 = 800 messages in total, so callers
  // have to share and wait for connections.
  constexpr int kThreads = 32;
  constexpr int kEach = 25;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int m = 0; m < kEach; ++m) {
        const Status published =
            client->publish(within(30s), "fan-in", "publisher " + std::to_string(t) + " message " + std::to_string(m));
        if (!published.ok()) {
          // Guards failures, which the publisher threads append to; the main thread reads it after
          // joining them and needs no lock.
          std::lock_guard lock(mutex);
          failures.push_back(published.error().message());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>{});

  std::vector<std::string> expected;
  std::vector<std::string> received;
  for (int t = 0; t < kThreads; ++t) {
    for (int m = 0; m < kEach; ++m)
      expected.push_back("publisher " + std::to_string(t) + " message " + std::to_string(m));
  }
  for (int i = 0; i < kThreads * kEach; ++i) {
    const auto message = subscriber.next();
    ASSERT_TRUE(message.has_value()) << "after " << i << " messages";
    EXPECT_EQ(message->channel, "fan-in");
    received.push_back(message->message);
  }
  // The threads interleave freely, so the arrival order is not fixed. Sorting both sides still
  // catches a lost or repeated message, because exactly 800 were read and each text is unique.
  std::sort(expected.begin(), expected.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, expected);
  // The pool never opened more than its four connections (the count's own
  // connection is the one after `connectionsBefore`).
  const long long opened = connectionsReceived(server) - connectionsBefore - 1;
  // If the pool opened all four, the server's counter is five higher than before, and 5 - 1 = 4.
  EXPECT_GE(opened, 1);
  EXPECT_LE(opened, 4);
}

TEST(RedisClient, CallersWaitForAFreeConnectionUntilTheirLimit) {
  RedisServer server;
  auto client = connected(server.url() + "?pool_size=1&pool_timeout=1s");
  ASSERT_NE(client, nullptr);

  // The pool's only connection waits in BLPOP until the queue gets an item.
  Result<Reply> popped = Error::local("not run");
  // The final 0 makes BLPOP block without a limit on the server, so the connection stays taken
  // until the push below or the 60 second deadline.
  std::thread holder([&] { popped = client->command(within(60s), {"BLPOP", "queue", "0"}); });
  auto check = server.connect();
  // Waits until the server itself reports the blocked client. Without this, the ping below could
  // take the connection before the holder thread does.
  ASSERT_TRUE(eventually(
      [&] {
        return infoField(check.command({"INFO", "clients"}).text, "blocked_clients") == "1";
      },
      30s));

  // This call has no deadline of its own, so the URL's pool_timeout of 1s ends the wait. The
  // publish after it has 300ms, less than the pool's limit, and so fails with the deadline's text
  // instead.
  EXPECT_EQ(errorOf(client->ping(background())),
            "redis: waiting for a free connection (all 1 in use): pool timeout after 1000ms");
  EXPECT_EQ(errorOf(client->publish(within(300ms), "c", "m")),
            "redis: waiting for a free connection (all 1 in use): the call's deadline passed");

  // The answer is the list's length right after the push, 1, even though the blocked BLPOP then
  // takes the item at once.
  EXPECT_EQ(check.command({"RPUSH", "queue", "item"}).integer, 1);
  // popped is written by the holder thread, so it may be read only after this join.
  holder.join();
  ASSERT_TRUE(popped.ok()) << popped.error().message();
  EXPECT_EQ(popped.value(), array({string("queue"), string("item")}));
  EXPECT_EQ(errorOf(client->ping(background())), "(success)");
}

// The pool's figures as the client counts them: connections in use, waits
// for a free one, and waits that ran out.
testing::CountingClientStats::PoolFigures poolFigures(int inUse, int waits, int timedOut) {
  return {.inUse = inUse, .waits = waits, .waitTimeouts = timedOut};
}

TEST(RedisClient, ThePoolCountsConnectionsInUseWaitsAndWaitsThatRanOut) {
  RedisServer server;
  // Declared before the client, which is given a pointer to it, so that it is destroyed after the
  // client.
  testing::CountingClientStats stats;
  auto built = NewRedisClient(background(), server.url() + "?pool_size=2&pool_timeout=1s",
                              ClientOptions{.stats = &stats});
  ASSERT_TRUE(built.ok()) << built.error().message();
  RedisClient& client = *built.value();
  EXPECT_EQ(stats.pool(), poolFigures(0, 0, 0)) << "the PING that proved the client gave its connection back";

  // Both connections of the pool wait in BLPOP until the queue gets items.
  std::vector<Result<Reply>> popped(2, Error::local("not run"));
  std::vector<std::thread> holders;
  for (std::size_t i = 0; i < popped.size(); ++i) {
    holders.emplace_back([&, i] { popped[i] = client.command(within(60s), {"BLPOP", "queue", "0"}); });
  }
  auto check = server.connect();
  ASSERT_TRUE(eventually(
      [&] { return infoField(check.command({"INFO", "clients"}).text, "blocked_clients") == "2"; }, 30s));
  EXPECT_EQ(stats.pool(), poolFigures(2, 0, 0));

  // Callers who find both in use wait: until their limit, or until one is given back.
  EXPECT_EQ(errorOf(client.ping(background())),
            "redis: waiting for a free connection (all 2 in use): pool timeout after 1000ms");
  EXPECT_EQ(errorOf(client.publishCounted(within(300ms), "c", "m")),
            "redis: waiting for a free connection (all 2 in use): the call's deadline passed");
  // Two connections are still in use. The ping and the publish each waited once and each ran out,
  // hence 2 waits and 2 time-outs.
  EXPECT_EQ(stats.pool(), poolFigures(2, 2, 2));
  Status waited = Error::local("not run");
  std::thread waiter([&] { waited = client.ping(within(60s)); });
  // The third wait must be counted before a connection is released; otherwise the ping could find
  // one free and never wait.
  ASSERT_TRUE(eventually([&] { return stats.pool() == poolFigures(2, 3, 2); }, 30s))
      << ::testing::PrintToString(stats.pool());
  // One item wakes one of the two blocked calls. The connection it gives back goes to the waiting
  // ping, while the other holder stays blocked until the second push.
  EXPECT_EQ(check.command({"RPUSH", "queue", "first"}).integer, 1);
  waiter.join();
  EXPECT_EQ(errorOf(waited), "(success)");
  EXPECT_EQ(check.command({"RPUSH", "queue", "second"}).integer, 1);
  for (auto& holder : holders) holder.join();
  for (const auto& result : popped) EXPECT_EQ(errorOf(result), "(success)");
  // Connections in use fall back to 0, but waits and time-outs are running totals. The third wait
  // ended with a connection, so time-outs stay at 2.
  EXPECT_EQ(stats.pool(), poolFigures(0, 3, 2));

  // A connection that fails in use is given back too.
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  Result<Reply> killed = Error::local("not run");
  std::thread victim([&] { killed = client.command(within(60s), {"BLPOP", "queue", "0"}); });
  ASSERT_TRUE(eventually(
      [&] { return infoField(check.command({"INFO", "clients"}).text, "blocked_clients") == "1"; }, 30s));
  EXPECT_EQ(stats.pool(), poolFigures(1, 3, 2));
  // SKIPME spares the connection sending the command. The answer of 2 covers the one blocked in
  // BLPOP and the one lying idle in the pool.
  EXPECT_EQ(check.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).integer, 2) << "in use and idle";
  victim.join();
  // The connection broke after the command was sent, and the caller gets that read error rather
  // than a silent second attempt.
  EXPECT_EQ(errorOf(killed), "cannot read from " + address + ": connection closed by the server");
  EXPECT_EQ(stats.pool(), poolFigures(0, 3, 2));

  // A dial that fails takes no connection.
  server.stop();
  EXPECT_EQ(errorOf(client.ping(background())), "cannot connect to " + address + ": connection refused");
  // Neither the failed dial nor the ping before it had to wait for a free connection, so no figure
  // moves.
  EXPECT_EQ(stats.pool(), poolFigures(0, 3, 2));
}

TEST(RedisClient, CallsPastTheirDeadlineFailAtOnce) {
  RedisServer server;
  const long long connectionsBefore = connectionsReceived(server);
  // makeRedisClient() does not connect by itself, unlike NewRedisClient(), which proves the client
  // with a PING; that connection would upset the count below.
  auto built = makeRedisClient(parseRedisUrl(server.url()).value());
  ASSERT_TRUE(built.ok()) << built.error().message();
  RedisClient& client = *built.value();

  const CallContext expired = CallContext::withDeadline(CallContext::Clock::now() - 1s);
  EXPECT_EQ(errorOf(client.ping(expired)), "the call's deadline passed");
  EXPECT_EQ(errorOf(client.publish(expired, "c", "m")), "the call's deadline passed");
  EXPECT_EQ(errorOf(client.command(expired, {"GET", "k"})), "the call's deadline passed");
  EXPECT_EQ(errorOf(NewRedisClient(expired, server.url())), "the call's deadline passed");
  // Nothing was dialled: only the count's own connection is new.
  EXPECT_EQ(connectionsReceived(server), connectionsBefore + 1);
}

TEST(RedisClient, AServerThatNeverAnswersFailsTheCallAtItsLimit) {
  // Connections to it succeed but nothing is ever answered, so the expected errors concern reading
  // or the TLS handshake, not connecting.
  SilentListener silent;
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    std::string url;
    std::chrono::milliseconds deadline;  // 0: none
    std::string error;
  };
  // Whichever limit comes first decides the text: "timed out" for a URL time-out, the deadline's
  // text for the context. In the third row read_timeout is 1m but the deadline is 1s, so the
  // deadline wins. With TLS the handshake is the first thing to wait for an answer, and
  // dial_timeout bounds it.
  const Case cases[] = {
      {"redis://" + address, 1s, "cannot read from " + address + ": the call's deadline passed"},
      {"redis://" + address + "?read_timeout=200ms", 0ms, "cannot read from " + address + ": timed out"},
      {"redis://" + address + "?read_timeout=1m", 1s, "cannot read from " + address + ": the call's deadline passed"},
      {"redis://:pw@" + address + "/2", 1s, "cannot read from " + address + ": the call's deadline passed"},
      {"rediss://" + address, 1s, "tls handshake with " + address + ": the call's deadline passed"},
      {"rediss://" + address + "?dial_timeout=200ms", 0ms, "tls handshake with " + address + ": timed out"},
  };
  for (const auto& c : cases) {
    // Made without connecting, because NewRedisClient() would already fail here and leave no
    // client to call.
    auto client = makeRedisClient(parseRedisUrl(c.url).value());
    ASSERT_TRUE(client.ok()) << c.url << ": " << client.error().message();
    const CallContext ctx = c.deadline.count() > 0 ? within(c.deadline) : background();
    EXPECT_EQ(errorOf(client.value()->ping(ctx)), c.error) << c.url;
    // Needs a new context: the ping has used up the deadline in ctx, and publishing with it would
    // fail before dialling, with a different text.
    EXPECT_EQ(errorOf(client.value()->publish(c.deadline.count() > 0 ? within(c.deadline) : background(), "c", "m")),
              c.error)
        << c.url;
  }
}

}  // namespace
}  // namespace corvane::redis
