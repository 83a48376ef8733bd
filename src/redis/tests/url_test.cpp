/*
 * Pins down how a Redis URL becomes connection settings, without any server. parseRedisUrl() gives
 * either an error or a variant: ConnectOptions for redis, rediss and unix URLs, SentinelOptions
 * for redis-sentinel ones. The tests are tables of URLs with the expected fields or the exact
 * error text, so a changed default, limit or wording shows up here. redisOptionsFromUrl() is the
 * second entry, for a URL that was parsed before.
 */
#include <gtest/gtest.h>

#include "redis/options.h"

namespace corvane::redis {
namespace {

using namespace std::chrono_literals;
using Network = ConnectOptions::Network;

TEST(RedisUrl, ReadsServerUrls) {
  struct Case {
    std::string url;
    Network network;
    bool tls;
    std::string host;
    std::uint16_t port;
    std::string socketPath;
    std::string username;
    std::string password;
    int database;
  };
  // Missing parts take defaults: host "localhost", port 6379, database 0. The scheme is read in
  // any case while the host keeps its own, and user and password are decoded after splitting, so
  // "p%40ss%3Aword" becomes "p@ss:word". Unix URLs fill socketPath and leave host and port at
  // their defaults. The database may come from the path or the db parameter, may have leading
  // zeros ("007" is 7) and reaches up to 2147483647, the largest 32-bit int.
  const Case cases[] = {
      {"redis://", Network::Tcp, false, "localhost", 6379, "", "", "", 0},
      {"redis://127.0.0.1:6380", Network::Tcp, false, "127.0.0.1", 6380, "", "", "", 0},
      {"redis://cache.local", Network::Tcp, false, "cache.local", 6379, "", "", "", 0},
      {"redis://:6390", Network::Tcp, false, "localhost", 6390, "", "", "", 0},
      {"REDIS://Cache.Local:1/", Network::Tcp, false, "Cache.Local", 1, "", "", "", 0},
      {"redis://:s3cret@redis.local/2", Network::Tcp, false, "redis.local", 6379, "", "", "s3cret", 2},
      {"redis://alice:p%40ss%3Aword@h:7000/15", Network::Tcp, false, "h", 7000, "", "alice", "p@ss:word", 15},
      // a user name without a password authenticates nothing
      {"redis://alice@h", Network::Tcp, false, "h", 6379, "", "", "", 0},
      {"redis://alice:@h", Network::Tcp, false, "h", 6379, "", "", "", 0},
      {"rediss://cache.example.com:6380/0", Network::Tcp, true, "cache.example.com", 6380, "", "", "", 0},
      {"rediss://", Network::Tcp, true, "localhost", 6379, "", "", "", 0},
      {"redis://[::1]:7001/3", Network::Tcp, false, "::1", 7001, "", "", "", 3},
      {"redis://h/007", Network::Tcp, false, "h", 6379, "", "", "", 7},
      {"redis://h/3/", Network::Tcp, false, "h", 6379, "", "", "", 3},
      {"redis://h/2147483647", Network::Tcp, false, "h", 6379, "", "", "", 2147483647},
      {"redis://h?db=9", Network::Tcp, false, "h", 6379, "", "", "", 9},
      {"unix:///run/redis/redis.sock", Network::Unix, false, "localhost", 6379, "/run/redis/redis.sock", "", "", 0},
      {"unix:/run/redis.sock", Network::Unix, false, "localhost", 6379, "/run/redis.sock", "", "", 0},
      {"unix://u:pw@/run/redis.sock?db=4", Network::Unix, false, "localhost", 6379, "/run/redis.sock", "u", "pw", 4},
  };
  for (const auto& c : cases) {
    const auto options = parseRedisUrl(c.url);
    ASSERT_TRUE(options.ok()) << c.url << ": " << options.error().message();
    // get_if gives a null pointer for the other alternative, so a wrong kind of URL is reported
    // with its text instead of ending in an exception.
    const auto* connect = std::get_if<ConnectOptions>(&options.value());
    ASSERT_NE(connect, nullptr) << c.url;
    EXPECT_EQ(connect->network, c.network) << c.url;
    EXPECT_EQ(connect->tls, c.tls) << c.url;
    EXPECT_EQ(connect->host, c.host) << c.url;
    EXPECT_EQ(connect->port, c.port) << c.url;
    EXPECT_EQ(connect->socketPath, c.socketPath) << c.url;
    EXPECT_EQ(connect->username, c.username) << c.url;
    EXPECT_EQ(connect->password, c.password) << c.url;
    EXPECT_EQ(connect->database, c.database) << c.url;
    // None of the URLs above sets these, so the checks from here on hold the defaults: ten
    // connections and five seconds for each timeout.
    EXPECT_EQ(connect->poolSize, 10u) << c.url;
    EXPECT_EQ(connect->dialTimeout, 5s) << c.url;
    EXPECT_EQ(connect->readTimeout, 5s) << c.url;
    EXPECT_EQ(connect->writeTimeout, 5s) << c.url;
    EXPECT_EQ(connect->poolTimeout, 5s) << c.url;
  }
}

TEST(RedisUrl, ReadsConnectionParameters) {
  struct Case {
    std::string query;
    std::size_t poolSize;
    // Expected values in the order dial, read, write, pool; a 5s in the table stands for a
    // parameter the query leaves out.
    std::chrono::milliseconds dial, read, write, pool;
  };
  // A duration without a unit counts as seconds, so "2" is 2 s, and "1m" is one minute, not a
  // millisecond. "%32" is the escaped digit 2, which shows that values are decoded before they are
  // read as numbers, and the empty pieces around "&" are skipped. 1000 is the largest pool size
  // accepted.
  const Case cases[] = {
      {"pool_size=4", 4, 5s, 5s, 5s, 5s},
      {"pool_size=1000&dial_timeout=250ms", 1000, 250ms, 5s, 5s, 5s},
      {"read_timeout=2&write_timeout=1m&pool_timeout=3s", 10, 5s, 2s, 1min, 3s},
      {"&pool_size=%32&", 2, 5s, 5s, 5s, 5s},
  };
  for (const auto& c : cases) {
    const std::string url = "redis://h?" + c.query;
    const auto options = parseRedisUrl(url);
    ASSERT_TRUE(options.ok()) << url << ": " << options.error().message();
    // std::get throws if the variant holds the sentinel kind, which would fail the test.
    const auto& connect = std::get<ConnectOptions>(options.value());
    EXPECT_EQ(connect.poolSize, c.poolSize) << url;
    EXPECT_EQ(connect.dialTimeout, c.dial) << url;
    EXPECT_EQ(connect.readTimeout, c.read) << url;
    EXPECT_EQ(connect.writeTimeout, c.write) << url;
    EXPECT_EQ(connect.poolTimeout, c.pool) << url;
  }
}

TEST(RedisUrl, ReadsSentinelUrlsFromTheirHostAndPathOnly) {
  struct Case {
    std::string url;
    std::string masterName;
    std::string sentinelAddress;
  };
  // The query is not examined here: "pool_size=x" would be refused in a redis URL but passes in
  // this one. Only the first slash of the path is dropped, so "/my/master" names the master
  // "my/master". The address stays as written, brackets included, and gets no default port at this
  // stage, as "sentinel.local" shows.
  const Case cases[] = {
      {"redis-sentinel://127.0.0.1:26379/mymaster", "mymaster", "127.0.0.1:26379"},
      {"redis-sentinel://u:pw@sentinel.local/my/master?pool_size=x&other=1", "my/master", "sentinel.local"},
      {"redis-sentinel://[::1]:5000/1", "1", "[::1]:5000"},
  };
  for (const auto& c : cases) {
    const auto options = parseRedisUrl(c.url);
    ASSERT_TRUE(options.ok()) << c.url << ": " << options.error().message();
    const auto* sentinel = std::get_if<SentinelOptions>(&options.value());
    ASSERT_NE(sentinel, nullptr) << c.url;
    EXPECT_EQ(sentinel->masterName, c.masterName) << c.url;
    EXPECT_EQ(sentinel->sentinelAddress, c.sentinelAddress) << c.url;
  }
}

TEST(RedisUrl, RefusesWhatItCannotUseWithoutShowingThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:6379",
       R"(invalid Redis URL: unsupported scheme "http" (use redis, rediss, unix or redis-sentinel))"},
      {"localhost:6379",
       R"(invalid Redis URL: unsupported scheme "localhost" (use redis, rediss, unix or redis-sentinel))"},
      {"//:topsecret@localhost:6379",
       R"(invalid Redis URL: unsupported scheme "" (use redis, rediss, unix or redis-sentinel))"},
      {"redis:localhost", R"(invalid Redis URL: expected "//" after "redis:")"},
      {"redis://:topsecret@h/1/2",
       R"(invalid Redis URL: path "/1/2" has more than one segment (only a database number may follow the host))"},
      {"redis://:topsecret@h/a", R"(invalid Redis URL: database "a" is not a decimal number from 0 to 2147483647)"},
      {"redis://h/-1", R"(invalid Redis URL: database "-1" is not a decimal number from 0 to 2147483647)"},
      {"redis://h/+1", R"(invalid Redis URL: database "+1" is not a decimal number from 0 to 2147483647)"},
      {"redis://h/1.0", R"(invalid Redis URL: database "1.0" is not a decimal number from 0 to 2147483647)"},
      {"redis://h/2147483648",
       R"(invalid Redis URL: database "2147483648" is not a decimal number from 0 to 2147483647)"},
      {"unix:///s?db=x", R"(invalid Redis URL: database "x" is not a decimal number from 0 to 2147483647)"},
      {"redis://h/1?db=2", "invalid Redis URL: the database is given both in the path and in the db parameter"},
      {"redis://h:0", R"(invalid Redis URL: port "0" is not a number from 1 to 65535)"},
      {"redis://h:65536", R"(invalid Redis URL: port "65536" is not a number from 1 to 65535)"},
      {"unix://", "invalid Redis URL: the unix socket path is empty"},
      {"unix://:topsecret@", "invalid Redis URL: the unix socket path is empty"},
      {"unix://tmp/redis.sock",
       R"(invalid Redis URL: a unix socket URL names no host, found "tmp" (write unix:///path/to/socket))"},
      {"redis://h?timeout=1s",
       R"(invalid Redis URL: unknown parameter "timeout" (known: db, dial_timeout, pool_size, pool_timeout, read_timeout, write_timeout))"},
      {"redis://h?pool_size=1&pool_size=2", R"(invalid Redis URL: parameter "pool_size" is given twice)"},
      {"redis://h?pool_size=0", R"(invalid Redis URL: pool_size "0" is not a whole number from 1 to 1000)"},
      {"redis://h?pool_size=1001", R"(invalid Redis URL: pool_size "1001" is not a whole number from 1 to 1000)"},
      {"redis://h?pool_size=", R"(invalid Redis URL: pool_size "" is not a whole number from 1 to 1000)"},
      {"redis://h?dial_timeout=1h",
       R"(invalid Redis URL: dial_timeout "1h" is not a positive duration such as "250ms", "5s" or "1m")"},
      {"redis://h?read_timeout=0",
       R"(invalid Redis URL: read_timeout "0" is not a positive duration such as "250ms", "5s" or "1m")"},
      {"redis://h?write_timeout=-1s",
       R"(invalid Redis URL: write_timeout "-1s" is not a positive duration such as "250ms", "5s" or "1m")"},
      {"redis://h?pool_timeout=ms",
       R"(invalid Redis URL: pool_timeout "ms" is not a positive duration such as "250ms", "5s" or "1m")"},
      {"redis://h?db=%zz", R"(invalid Redis URL: malformed escape in query parameter "db=%zz")"},
      {"redis-sentinel://127.0.0.1:26379",
       "invalid Redis URL: a redis-sentinel URL must name the master: redis-sentinel://host:port/<master name>"},
      {"redis-sentinel://127.0.0.1:26379/",
       "invalid Redis URL: a redis-sentinel URL must name the master: redis-sentinel://host:port/<master name>"},
      {"redis://u:topsecret@h:x/", "the Redis URL is not a valid URL: the port after its host is not a number"},
      {"redis://u:top/secret@h:6379/0", "the Redis URL is not a valid URL: an \"@\" follows its host: a password "
                                        "holding \"/\", \"?\", \"#\" or \"@\" must be percent-encoded"},
  };
  for (const auto& [url, error] : cases) {
    const auto options = parseRedisUrl(url);
    // ASSERT, because the lines below read error(), which a successful result does not have.
    ASSERT_FALSE(options.ok()) << url;
    EXPECT_EQ(options.error().message(), error) << url;
    // Looks redundant beside the exact comparison, but it also guards the table: an expected text
    // edited to quote the password would still fail here.
    EXPECT_EQ(options.error().message().find("topsecret"), std::string::npos) << url;
  }
}

// Takes the route of a caller that already holds a parsed URL; host, port, password and database
// must come out as they would from the text.
TEST(RedisUrl, ReadsAnAlreadyParsedUrl) {
  const auto parsed = urls::parse("redis://:pw@10.0.0.5:6381/4");
  // The parsed URL is optional and has to be checked before it is dereferenced on the next line.
  ASSERT_TRUE(parsed.url);
  const auto options = redisOptionsFromUrl(*parsed.url);
  ASSERT_TRUE(options.ok()) << options.error().message();
  const auto& connect = std::get<ConnectOptions>(options.value());
  EXPECT_EQ(connect.host, "10.0.0.5");
  EXPECT_EQ(connect.port, 6381);
  EXPECT_EQ(connect.password, "pw");
  EXPECT_EQ(connect.database, 4);
}

}  // namespace
}  // namespace corvane::redis
