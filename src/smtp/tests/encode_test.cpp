#include <gtest/gtest.h>

#include "smtp/client.h"

namespace corvane::smtp {
namespace {

TEST(EncodeData, DotsAreDoubledAndLinesEndInCrlf) {
  struct Case {
    std::string message;
    std::string wire;
  };
  const Case cases[] = {
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"l1\r\nl2\nl3\r\n\n", "l1\r\nl2\r\nl3\r\n\r\n.\r\n"},
      {".", "..\r\n.\r\n"},
      {".\n", "..\r\n.\r\n"},
      {"x\n.\ny", "x\r\n..\r\ny\r\n.\r\n"},
      {"..two\r\n.end", "...two\r\n..end\r\n.\r\n"},
      {"not.at.start\n", "not.at.start\r\n.\r\n"},
      {"ends in cr\r", "ends in cr\r\n.\r\n"},
      {"cr\rinside", "cr\rinside\r\n.\r\n"},
      {"cr cr\r\r\n.x", "cr cr\r\r\n..x\r\n.\r\n"},
      {"", "\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeData(c.message), c.wire) << "message: " << c.message;
}

TEST(SplitHostPort, ReadsHostAndPortLikeADialer) {
  struct Case {
    std::string address;
    std::string host;
    std::string port;
    std::string reason;  // empty when the address is good
  };
  const Case cases[] = {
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
  };
  for (const auto& c : cases) {
    std::string reason;
    const auto split = splitHostPort(c.address, &reason);
    if (c.reason.empty()) {
      ASSERT_TRUE(split.has_value()) << c.address << ": " << reason;
      EXPECT_EQ(split->host, c.host) << c.address;
      EXPECT_EQ(split->port, c.port) << c.address;
    } else {
      EXPECT_FALSE(split.has_value()) << c.address;
      EXPECT_EQ(reason, c.reason) << c.address;
    }
  }
}

}  // namespace
}  // namespace corvane::smtp
