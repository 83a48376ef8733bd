/*
 * Checks how chunkBy() cuts text, by piece lengths and by address, and compares md5Digest() with
 * known raw digests.
 */
#include "util/chunk.h"

#include <gtest/gtest.h>

#include "util/md5.h"

namespace corvane::util {
namespace {

TEST(ChunkBy, PiecesReferToTheContents) {
  struct Case {
    std::size_t length;
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {0, 3, {0}}, {1, 3, {1}}, {3, 3, {3}}, {4, 3, {3, 1}}, {6, 3, {3, 3}}, {7, 3, {3, 3, 1}},
  };
  for (const auto& c : cases) {
    const std::string contents(c.length, 'x');
    const auto chunks = chunkBy(contents, c.size);
    std::vector<std::size_t> sizes;
    const char* expectedStart = contents.data();
    for (const auto chunk : chunks) {
      sizes.push_back(chunk.size());
      // Comparing addresses, not text, catches copies, gaps and overlaps, which equal runs of "x"
      // would hide.
      EXPECT_EQ(chunk.data(), expectedStart) << "a piece is a view into the contents";
      expectedStart += chunk.size();
    }
    EXPECT_EQ(sizes, c.pieces) << c.length;
  }
}

TEST(Md5, DigestBytes) {
  // The length is given because this digest holds a zero byte, where a plain C string would end.
  EXPECT_EQ(md5Digest(""), std::string("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16));
  EXPECT_EQ(md5Digest("abc"), std::string("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16));
}

}  // namespace
}  // namespace corvane::util
