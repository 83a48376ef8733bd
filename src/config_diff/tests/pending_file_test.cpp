/*
 * Fixes the text form of a pending file's id: "new:", 32 lower-case hex digits, a colon, then the
 * length in decimal. One test checks what pendingFileId writes, one that parsePendingFileId gives
 * back the same digest and length, and one that near misses are refused.
 */
#include "config_diff/pending_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace corvane::configdiff {
namespace {

constexpr const char* kMd5 = "0123456789abcdef0123456789abcdef";

TEST(PendingFileId, WritesTheForm) {
  EXPECT_EQ(pendingFileId(kMd5, 0), "new:0123456789abcdef0123456789abcdef:0");
  EXPECT_EQ(pendingFileId(kMd5, 1048576), "new:0123456789abcdef0123456789abcdef:1048576");
}

TEST(PendingFileId, ReadsBackWhatItWrites) {
  // 4294967296 is 2^32, which comes back as 0 if a length passes through 32 bits. The largest
  // std::size_t is the upper end of what must still parse.
  const std::size_t lengths[] = {0, 7, 4294967296, std::numeric_limits<std::size_t>::max()};
  for (std::size_t length : lengths) {
    const auto parsed = parsePendingFileId(pendingFileId(kMd5, length));
    ASSERT_TRUE(parsed.has_value()) << length;
    EXPECT_EQ(*parsed, (PendingFile{kMd5, length}));
  }
}

TEST(PendingFileId, RefusesOtherIds) {
  const std::string md5(kMd5);
  // A further "0" makes the number about ten times the largest std::size_t. It is still plain
  // digits without a leading zero, so nothing but a range check can refuse it.
  const std::string tooLong = "new:" + md5 + ":" + std::to_string(std::numeric_limits<std::size_t>::max()) + "0";
  const std::vector<std::string> ids = {
      "f-1",
      "",
      "new:",
      "new:" + md5,                              // no length
      "new:" + md5 + ":",                        // empty length
      "old:" + md5 + ":5",                       // other prefix
      "NEW:" + md5 + ":5",                       // prefix in upper case
      "new:" + md5.substr(1) + ":5",             // 31 digits
      "new:" + md5 + "0:5",                      // 33 digits
      "new:0123456789ABCDEF0123456789abcdef:5",  // upper-case hex
      "new:0123456789abcdeg0123456789abcdef:5",  // not hex
      "new:" + md5 + ":05",                      // leading zero
      "new:" + md5 + ":+5",                      // sign
      "new:" + md5 + ":-5",                      // negative
      "new:" + md5 + ":5 ",                      // trailing space
      "new:" + md5 + ":5:6",                     // more parts
      tooLong,                                   // out of range
  };
  for (const std::string& id : ids) {
    EXPECT_EQ(parsePendingFileId(id), std::nullopt) << id;
  }
}

}  // namespace
}  // namespace corvane::configdiff
