/*
 * Checks encodeData without any connection, comparing the complete DATA bytes, closing dot line
 * included.
 */
#include <gtest/gtest.h>

#include "smtp/client.h"

namespace corvane::smtp {
namespace {

TEST(EncodeData, DotsAreDoubledAndLinesEndInCrlf) {
  struct Case {
    std::string message;
    std::string wire;
  };
  // A CR counts as part of a line end only directly before LF or at the very end of the message.
  // Elsewhere it is kept, so "cr\r\r\n" loses none of its bytes.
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

}  // namespace
}  // namespace corvane::smtp
