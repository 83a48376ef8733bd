/*
 * Checks md5Digest() and hexDigits() together against known hex digests, then hexDigits() alone.
 */
#include "util/md5.h"

#include <gtest/gtest.h>

namespace corvane::util {
namespace {

// Digests as md5sum(1) writes them.
TEST(Md5, DigestsWrittenInHexAreThoseOfMd5sum) {
  struct Case {
    std::string bytes;
    std::string hex;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"print('blink')", "6efc4042693580190a4723d400c7c645"},
      {std::string("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(md5Digest(c.bytes).size(), 16u);
    EXPECT_EQ(hexDigits(md5Digest(c.bytes)), c.hex) << c.hex;
  }
  // Covers zero digits in either half of a byte, which must not be dropped, and bytes above 0x7F.
  EXPECT_EQ(hexDigits(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

}  // namespace
}  // namespace corvane::util
