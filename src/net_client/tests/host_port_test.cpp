/*
 * Checks how an address is split into host and port, and how the two are joined again. Tables of
 * cases go through one helper, first with no default port and then with one, so the same address
 * can be an error in one table and good in the other. Refusals are compared by their full text,
 * which quotes the address. The join test also splits each result, so the two functions must agree
 * on where brackets go.
 */
#include "net_client/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::netclient {
namespace {

// For a refused address only the reason is compared; host and port are left empty and not looked
// at.
struct SplitCase {
  std::string address;
  std::string host;
  std::string port;
  std::string reason;  // empty when the address is good
};

// An ASSERT that fails leaves only this helper, so the caller's loop goes on with the next case.
// The address is added to the messages to tell which case failed.
void expectSplits(const SplitCase& c, std::string_view defaultPort) {
  std::string reason;
  const auto split = splitHostPort(c.address, &reason, defaultPort);
  if (c.reason.empty()) {
    ASSERT_TRUE(split.has_value()) << c.address << ": " << reason;
    EXPECT_EQ(split->host, c.host) << c.address;
    EXPECT_EQ(split->port, c.port) << c.address;
    // The reason starts out empty, so this shows that a good address writes nothing to it.
    EXPECT_EQ(reason, "") << c.address;
  } else {
    EXPECT_FALSE(split.has_value()) << c.address;
    EXPECT_EQ(reason, c.reason) << c.address;
  }
}

TEST(SplitHostPort, ReadsHostAndPortLikeADialer) {
  // "::1:25" is refused because it could be ::1 with port 25 or one longer address; brackets
  // settle it, as in "[::1]:587". The text after the first ']' must start with ':', so "[::1]x:25"
  // and "[::1]]:25" are said to name no port. The port is taken as text, so a service name such as
  // "submission" passes, and an empty host is allowed.
  const SplitCase cases[] = {
      {"localhost:25", "localhost", "25", ""},
      {"127.0.0.1:2525", "127.0.0.1", "2525", ""},
      {"[::1]:587", "::1", "587", ""},
      {"smtp.example.com:submission", "smtp.example.com", "submission", ""},
      {":25", "", "25", ""},
      {"localhost", "", "", "\"localhost\" names no port"},
      {"localhost:", "", "", "\"localhost:\" names no port"},
      {"::1:25", "", "", "\"::1:25\" has too many colons (write [host]:port)"},
      {"[::1]", "", "", "\"[::1]\" names no port"},
      {"[::1]x:25", "", "", "\"[::1]x:25\" names no port"},
      {"[::1]:25:26", "", "", "\"[::1]:25:26\" has too many colons (write [host]:port)"},
      {"[::1:25", "", "", "\"[::1:25\" lacks the ']' closing its IPv6 literal"},
      {"a[b:25", "", "", "\"a[b:25\" has a '[' that does not open an IPv6 literal"},
      {"a]b:25", "", "", "\"a]b:25\" has a ']' that does not close an IPv6 literal"},
      // More of the same rules.
      {"[fe80::1%eth0]:6379", "fe80::1%eth0", "6379", ""},
      {"[]:6379", "", "6379", ""},
      {"[::1]:", "", "", "\"[::1]:\" names no port"},
      {"", "", "", "\"\" names no port"},
      {"::1", "", "", "\"::1\" has too many colons (write [host]:port)"},
      {"[a[b]:25", "", "", "\"[a[b]:25\" has a '[' that does not open an IPv6 literal"},
      {"[::1]]:25", "", "", "\"[::1]]:25\" names no port"},
      {"host]:25", "", "", "\"host]:25\" has a ']' that does not close an IPv6 literal"},
  };
  // An empty default means that the address has to name its port.
  for (const auto& c : cases) expectSplits(c, "");
}

TEST(SplitHostPort, TheDefaultPortStandsInWhereNoneIsWritten) {
  // The default fills in a port that is absent or empty: "[::1]" and "[::1]:" both give 26379,
  // while "[::1]:5000" keeps 5000. It does not excuse a malformed address, so "[::1]x" still fails
  // with the same reason as without a default.
  const SplitCase cases[] = {
      {"sentinel.local", "sentinel.local", "26379", ""},
      {"sentinel.local:", "sentinel.local", "26379", ""},
      {"127.0.0.1:5000", "127.0.0.1", "5000", ""},
      {"[::1]", "::1", "26379", ""},
      {"[::1]:", "::1", "26379", ""},
      {"[::1]:5000", "::1", "5000", ""},
      {"", "", "26379", ""},
      {":", "", "26379", ""},
      {":5000", "", "5000", ""},
      // An IPv6 literal without brackets is still ambiguous.
      {"::1", "", "", "\"::1\" has too many colons (write [host]:port)"},
      {"a:b:5000", "", "", "\"a:b:5000\" has too many colons (write [host]:port)"},
      {"[::1", "", "", "\"[::1\" lacks the ']' closing its IPv6 literal"},
      {"[::1]x", "", "", "\"[::1]x\" names no port"},
      {"a]", "", "", "\"a]\" has a ']' that does not close an IPv6 literal"},
      {"a[b", "", "", "\"a[b\" has a '[' that does not open an IPv6 literal"},
  };
  for (const auto& c : cases) expectSplits(c, "26379");
}

TEST(SplitHostPort, GivesNoReasonWhereNoneIsAskedFor) {
  // With the reason left out, a refusal must still come back as an empty result.
  EXPECT_EQ(splitHostPort("localhost"), std::nullopt);
  const auto split = splitHostPort("[::1]:25");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->host, "::1");
  EXPECT_EQ(split->port, "25");
}

TEST(JoinHostPort, BracketsOnlyIpv6Literals) {
  struct Case {
    std::string host;
    std::string port;
    std::string joined;
  };
  // The colons inside a host call for brackets: without them "::1" and "6379" would join to
  // "::1:6379", which the split refuses as ambiguous. A zone such as "%eth0" stays inside the
  // brackets.
  const Case cases[] = {
      {"localhost", "6379", "localhost:6379"},
      {"127.0.0.1", "26379", "127.0.0.1:26379"},
      {"::1", "6379", "[::1]:6379"},
      {"fe80::1%eth0", "25", "[fe80::1%eth0]:25"},
      {"", "25", ":25"},
  };
  // The split gets no default port here, so the port it returns must have come from the joined
  // text.
  for (const auto& c : cases) {
    EXPECT_EQ(joinHostPort(c.host, c.port), c.joined) << c.host;
    // And it reads back as it was.
    const auto split = splitHostPort(c.joined);
    ASSERT_TRUE(split.has_value()) << c.joined;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

}  // namespace
}  // namespace corvane::netclient
