/*
 * Checks channel and pattern subscriptions against test Redis servers, from the URL that opens
 * them to the error that ends them. A test opens a Subscriber, sends messages with publish() over
 * a separate connection, and reads them back with next(), usually turned into one comparable
 * string by outcome(). The subscription has to stand before anything is published, because Redis
 * keeps no message for later listeners. The receiver count that PUBLISH returns serves as a second
 * witness: it shows whether the server still holds the subscription, whatever the client believes.
 */
#include "redis/subscriber.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/test_certificates.h"
#include "testing/redis_server.h"

namespace corvane::redis {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::RedisSentinel;
using corvane::testing::RedisServer;
using corvane::testing::RedisServerOptions;

// The time starts to run when this is called, so each next() needs a fresh context; one kept
// across a loop would leave less time for every later message.
CallContext within(std::chrono::milliseconds time) {
  return CallContext::withDeadline(CallContext::Clock::now() + time);
}

// One context for the whole run, so the reference stays valid however long a caller keeps it. Its
// initialisation is thread-safe, which matters because a reader thread calls this too.
const CallContext& background() {
  static const CallContext context = CallContext::background();
  return context;
}

// Success becomes a text as well, so a single EXPECT_EQ covers both results and a mismatch shows
// the actual error.
template <typename T>
std::string errorOf(const Result<T>& result) {
  return result.ok() ? "(success)" : result.error().message();
}

// What next() gave: a message, "(none)" or the error's text.
std::string outcome(const Result<std::optional<Message>>& next) {
  if (!next.ok()) return next.error().message();
  // A successful result may still hold no message: that is how next() answers after interrupt(),
  // and it must stay distinct from an error.
  if (!next.value()) return "(none)";
  return "message on " + next.value()->channel + ": " + next.value()->payload;
}

// Opens a channel subscription or records a test failure and gives nullptr. ASSERT macros need a
// function returning void, so this one cannot stop the test itself; callers must check the pointer
// before using it.
std::unique_ptr<Subscriber> subscribed(const std::string& url, const std::vector<std::string>& channels,
                                       const ClientOptions& clientOptions = {}) {
  auto subscriber = Subscriber::subscribe(background(), url, channels, clientOptions);
  if (!subscriber.ok()) {
    ADD_FAILURE() << url << ": " << subscriber.error().message();
    return nullptr;
  }
  // The move is needed because value() is a named object's content and a unique_ptr cannot be
  // copied.
  return std::move(subscriber.value());
}

// Publishes through a connection of its own; gives how many subscribers
// received the message.
long long publish(const RedisServer& server, const std::string& channel, const std::string& payload) {
  return server.connect().command({"PUBLISH", channel, payload}).integer;
}

TEST(Subscriber, GivesTheMessagesOfItsChannelsInOrderWithTheirBytesUnchanged) {
  RedisServer server;
  std::string everyByte;
  // The counter is an int because a char could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  std::string large;
  // Grows past 3 MiB, so the payload cannot arrive in one small read. The numbered chunks make a
  // lost or swapped piece show up in the comparison.
  for (int i = 0; large.size() < 3 * 1024 * 1024; ++i) large += "chunk " + std::to_string(i) + "\r\n";
  const std::string device = "d:tunnelOutbox:device-1";
  // The explicit length 24 keeps the zero byte and the "!" after it; built from the bare literal,
  // the string would end at "id" with 22 bytes.
  const std::string odd("d:tunnelOutbox:odd\r\nid\0!", 24);
  // The payloads hold what a reader of the Redis protocol could mistake for framing: line ends,
  // "$5" and "*1" inside the data, an empty payload, all 256 byte values and a large one. The
  // small message after the large one shows that reading continues at the right byte.
  const std::vector<Message> published = {
      {device, R"({"configChangedEvent":{"configId":"config-1"}})"},
      {odd, std::string("line\r\n$5\r\n*1\0tail\n", 18)},
      {device, ""},
      {"d:tunnelOutbox:device-2", "not subscribed"},
      {odd, everyByte},
      {device, large},
      {device, R"({"configChangedEvent":{"configId":"config-2"}})"},
  };

  auto subscriber = subscribed(server.url(), {device, odd});
  ASSERT_NE(subscriber, nullptr);
  std::vector<Message> expected;
  for (const auto& message : published) {
    const bool listened = message.channel != "d:tunnelOutbox:device-2";
    // The subscriber listens to two of the three channels, so the server counts one receiver for
    // those and none for device-2, whose message is then not expected below.
    EXPECT_EQ(publish(server, message.channel, message.payload), listened ? 1 : 0) << message.channel;
    if (listened) expected.push_back(message);
  }
  for (const auto& want : expected) {
    auto got = subscriber->next(within(30s));
    ASSERT_TRUE(got.ok() && got.value()) << outcome(got);
    EXPECT_EQ(got.value()->channel, want.channel);
    EXPECT_EQ(got.value()->payload.size(), want.payload.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints the channel and not megabytes of
    // payload; the size check above gives the first hint.
    EXPECT_TRUE(got.value()->payload == want.payload) << want.channel;
  }
  // Nothing more came: a next() waits until its deadline.
  const auto address = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(outcome(subscriber->next(within(200ms))), "cannot read from " + address + ": the call's deadline passed");
}

// Counts on Redis delivering a message once per matching pattern, not once per connection.
// "d:tunnelOutbox:dev-2" fits both "d:tunnelOutbox:*" and "d:*:dev-2", so PUBLISH reports 2 and
// next() gives the same message twice.
TEST(Subscriber, APatternSubscriptionGivesTheMessagesOfEveryMatchingChannelInOrder) {
  RedisServer server;
  const std::string odd("d:tunnelOutbox:odd\r\nid\0!", 24);
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  struct Case {
    std::string channel;
    std::string payload;
    int matches;  // how many of the patterns match the channel: each gives the message once
  };
  const Case cases[] = {
      {"d:tunnelOutbox:device-1", R"({"configChangedEvent":{"configId":"config-1"}})", 1},
      {"d:tunnelOutbox:", "the rest of the name may be empty", 1},
      {odd, everyByte, 1},
      {"d:tunnelInbox:device-1", "another prefix", 0},
      {"D:TUNNELOUTBOX:device-1", "patterns match case", 0},
      {"x:tunnelOutbox:device-1", "nor is the start free", 0},
      {"agents:7", "one character", 1},
      {"agents:77", "two characters", 0},
      {"d:tunnelOutbox:dev-2", "both patterns", 2},
      {"d:tunnelOutbox:device-1", "", 1},
  };

  auto subscriber = Subscriber::subscribeToPatterns(background(), server.url(),
                                                    {"d:tunnelOutbox:*", "agents:?", "d:*:dev-2"});
  ASSERT_TRUE(subscriber.ok()) << subscriber.error().message();
  std::vector<Message> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(publish(server, c.channel, c.payload), c.matches) << c.channel;
    // Adds one copy per matching pattern and none for 0, which keeps the expected list in
    // publishing order with the doubles side by side.
    for (int i = 0; i < c.matches; ++i) expected.push_back({c.channel, c.payload});
  }
  for (const auto& want : expected) {
    auto got = (*subscriber)->next(within(30s));
    ASSERT_TRUE(got.ok() && got.value()) << outcome(got);
    // The message's own channel is compared, not the pattern that caught it.
    EXPECT_TRUE(got.value()->channel == want.channel) << got.value()->channel << " instead of " << want.channel;
    EXPECT_TRUE(got.value()->payload == want.payload) << want.channel;
  }
  const auto address = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(outcome((*subscriber)->next(within(200ms))),
            "cannot read from " + address + ": the call's deadline passed");
}

TEST(Subscriber, APatternSubscriptionFailsForGoodWhenTheServerGoesAway) {
  RedisServer server;
  const auto address = "127.0.0.1:" + std::to_string(server.port());
  auto subscriber = Subscriber::subscribeToPatterns(background(), server.url(), {"d:tunnelOutbox:*"});
  ASSERT_TRUE(subscriber.ok()) << subscriber.error().message();
  // The count of 1 shows that the server had passed the message on before it is stopped, so the
  // first next() below can still deliver it.
  EXPECT_EQ(publish(server, "d:tunnelOutbox:dev-1", "before"), 1);
  server.stop();
  EXPECT_EQ(outcome((*subscriber)->next(background())), "message on d:tunnelOutbox:dev-1: before");
  EXPECT_EQ(outcome((*subscriber)->next(background())),
            "cannot read from " + address + ": connection closed by the server");
  server.start();
  // A count of 0 from the restarted server shows that the subscriber did not subscribe again by
  // itself; the next() after it repeats the first error.
  EXPECT_EQ(publish(server, "d:tunnelOutbox:dev-1", "after"), 0);
  EXPECT_EQ(outcome((*subscriber)->next(background())),
            "cannot read from " + address + ": connection closed by the server");
}

// One server with a password that listens on TCP, TLS and a unix socket; one
// without a password, the master of a sentinel.
class SubscriberUrls : public ::testing::Test {
 protected:
  SubscriberUrls()
      : secured_(RedisServerOptions{.password = "s3cret",
                                    .unixSocket = true,
                                    .tls = corvane::testing::redisTlsFiles(certificates_, "localhost", trusted_, {"DNS:localhost"})}),
        sentinel_("mymaster", open_.port()) {
    // "on" enables the user, ">wonderland" adds the password, and "~*", "&*" and "+@all" open all
    // keys, channels and commands. Without "&*" the user could be refused the channels the tests
    // subscribe to.
    const auto created =
        secured_.connect().command({"ACL", "SETUSER", "alice", "on", ">wonderland", "~*", "&*", "+@all"});
    // A constructor cannot use ASSERT macros, so a failed setup is reported by throwing.
    if (created.text != "OK") throw std::runtime_error("cannot create the user alice");
  }

  // The order of these members matters, since C++ initialises them as declared: trusted_ needs
  // certificates_, secured_ needs both, and sentinel_ asks open_ for its port. Destruction runs
  // the other way, so the sentinel goes before its master and the certificates go last.
  corvane::testing::TestCertificates certificates_;
  const std::string trusted_ = certificates_.authority("trusted-ca");
  RedisServer secured_;
  RedisServer open_;
  RedisSentinel sentinel_;
};

TEST_F(SubscriberUrls, ReachesTheServerEveryWayAUrlNames) {
  const std::string tcp = "127.0.0.1:" + std::to_string(secured_.port());
  struct Case {
    // The server that the URL should lead to. Publishing there directly and counting one receiver
    // proves that the subscriber is connected to it; for the sentinel URL this means its master,
    // open_.
    std::string url;
    const RedisServer& server;
  };
  const Case cases[] = {
      {"redis://:s3cret@" + tcp, secured_},
      {"redis://alice:wonderland@" + tcp, secured_},
      {"rediss://:s3cret@localhost:" + std::to_string(secured_.tlsPort()), secured_},
      {"unix://:s3cret@" + secured_.unixSocketPath(), secured_},
      // Channels are the same in every database.
      {open_.url() + "/3", open_},
      {sentinel_.url(), open_},
  };
  for (const auto& c : cases) {
    // The URL is part of the channel name, so a subscriber of another case cannot be counted or
    // receive this message.
    const std::string channel = "d:tunnelOutbox:" + c.url;
    auto subscriber = subscribed(c.url, {channel}, {.tlsCaFile = trusted_});
    // subscribed() has already recorded the failure, so the remaining URLs are still tried.
    if (subscriber == nullptr) continue;
    EXPECT_EQ(publish(c.server, channel, "published for " + c.url), 1) << c.url;
    EXPECT_EQ(outcome(subscriber->next(within(30s))), "message on " + channel + ": published for " + c.url);
  }
  // The same ways with a pattern.
  for (const auto& c : cases) {
    const std::string channel = "d:tunnelOutbox:by-pattern:" + c.url;
    auto subscriber = Subscriber::subscribeToPatterns(background(), c.url, {"d:tunnelOutbox:by-pattern:*"},
                                                      {.tlsCaFile = trusted_});
    ASSERT_TRUE(subscriber.ok()) << c.url << ": " << subscriber.error().message();
    EXPECT_EQ(publish(c.server, channel, "published for " + c.url), 1) << c.url;
    EXPECT_EQ(outcome((*subscriber)->next(within(30s))), "message on " + channel + ": published for " + c.url);
  }
}

TEST_F(SubscriberUrls, ReportsWhyItCannotSubscribe) {
  const std::string tcp = "127.0.0.1:" + std::to_string(secured_.port());
  const std::string tls = "localhost:" + std::to_string(secured_.tlsPort());
  const std::string sentinel = "127.0.0.1:" + std::to_string(sentinel_.port());
  // The server's own words, which are expected to reach the caller with nothing added.
  const std::string wrongPass = "WRONGPASS invalid username-password pair or user is disabled.";
  struct Case {
    std::string url;
    std::vector<std::string> channels;
    std::string caFile;
    std::string error;
  };
  // The failures come from different stages: reading the URL (pool_size=0), checking the channel
  // list, asking the sentinel, connecting, the TLS handshake and logging in. The "rediss" case
  // passes no CA file, so the test authority is unknown to the client.
  const Case cases[] = {
      {"redis://" + tcp, {"c"}, "", "NOAUTH Authentication required."},
      {"redis://:wrong@" + tcp, {"c"}, "", wrongPass},
      {"redis://alice:wrong@" + tcp, {"c"}, "", wrongPass},
      {"rediss://:s3cret@" + tls, {"c"}, "",
       "tls handshake with " + tls + ": certificate verify failed: self-signed certificate in certificate chain"},
      {"unix://:s3cret@" + secured_.unixSocketPath() + ".missing", {"c"}, "",
       "cannot connect to unix socket " + secured_.unixSocketPath() + ".missing: no such file or directory"},
      {"redis-sentinel://" + sentinel + "/othermaster", {"c"}, "",
       "redis: the sentinel at " + sentinel + " knows no master named \"othermaster\""},
      {"redis://:s3cret@" + tcp, {}, "", "redis: no channel to subscribe to"},
      {"redis://:s3cret@" + tcp + "?pool_size=0", {"c"}, "",
       R"(invalid Redis URL: pool_size "0" is not a whole number from 1 to 1000)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(Subscriber::subscribe(background(), c.url, c.channels, {.tlsCaFile = c.caFile})), c.error)
        << c.url;
  }
  // Pattern subscriptions fail the same ways; only the empty list has its own words.
  for (const auto& c : cases) {
    const std::string error = c.channels.empty() ? "redis: no pattern to subscribe to" : c.error;
    EXPECT_EQ(errorOf(Subscriber::subscribeToPatterns(background(), c.url, c.channels, {.tlsCaFile = c.caFile})),
              error)
        << c.url;
  }
}

// The URL allows a read 100 ms, the call 800 ms. A quiet channel is normal for a subscriber, so
// the error has to name the call's deadline rather than the shorter read timeout.
TEST(Subscriber, WaitsPastTheReadTimeOutOfTheUrlUntilTheDeadline) {
  RedisServer server;
  const auto address = "127.0.0.1:" + std::to_string(server.port());
  auto subscriber = subscribed(server.url() + "?read_timeout=100ms", {"quiet"});
  ASSERT_NE(subscriber, nullptr);
  EXPECT_EQ(outcome(subscriber->next(within(800ms))), "cannot read from " + address + ": the call's deadline passed");
  // The deadline ended the subscription.
  EXPECT_TRUE(eventually([&] { return publish(server, "quiet", "late") == 0; }, 30s));
  // This context comes without a deadline of its own, so the text can only be the earlier failure,
  // given again.
  EXPECT_EQ(outcome(subscriber->next(background())), "cannot read from " + address + ": the call's deadline passed");
}

TEST(Subscriber, InterruptEndsTheWaitOfAnotherThread) {
  RedisServer server;
  auto subscriber = subscribed(server.url(), {"c"});
  ASSERT_NE(subscriber, nullptr);

  std::mutex mutex;
  std::vector<std::string> outcomes;
  // Until join() the checks are EXPECT and not ASSERT: an early return would destroy a thread that
  // is still joinable, which terminates the program.
  std::thread reader([&] {
    for (;;) {
      // Waits without holding the mutex; otherwise the main thread could not look at outcomes
      // while this one is blocked.
      const auto next = subscriber->next(background());
      std::lock_guard lock(mutex);
      outcomes.push_back(outcome(next));
      if (!next.ok() || !next.value()) return;
    }
  });
  EXPECT_EQ(publish(server, "c", "first"), 1);
  // The first message must be recorded before interrupt() is called, or the list compared below
  // would depend on which of the two came first.
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return !outcomes.empty();
      },
      30s));
  subscriber->interrupt();
  reader.join();
  // Read without the lock, which is fine once join() has ended the only other thread using it.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"message on c: first", "(none)"}));
  // The interruption lasts: a later next() returns at once with no message, even though its
  // context sets no deadline.
  EXPECT_EQ(outcome(subscriber->next(background())), "(none)");
}

// Covers the same end as the pattern test, for plain channels: what was received before the stop
// is still delivered, then the error stays, even after the server is back.
TEST(Subscriber, FailsForGoodWhenTheServerGoesAway) {
  RedisServer server;
  const auto address = "127.0.0.1:" + std::to_string(server.port());
  auto subscriber = subscribed(server.url(), {"c"});
  ASSERT_NE(subscriber, nullptr);
  EXPECT_EQ(publish(server, "c", "before"), 1);
  server.stop();
  EXPECT_EQ(outcome(subscriber->next(background())), "message on c: before");
  EXPECT_EQ(outcome(subscriber->next(background())),
            "cannot read from " + address + ": connection closed by the server");
  server.start();
  EXPECT_EQ(publish(server, "c", "after"), 0);
  EXPECT_EQ(outcome(subscriber->next(background())),
            "cannot read from " + address + ": connection closed by the server");
}

}  // namespace
}  // namespace corvane::redis
