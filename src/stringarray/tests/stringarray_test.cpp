/*
 * Runs Contains, Delete and Unique over small lists, with and without kept order, including empty
 * lists and empty texts.
 */
#include "stringarray/stringarray.h"

#include <gtest/gtest.h>

namespace corvane::stringarray {
namespace {

using List = std::vector<std::string>;

TEST(StringArray, Contains) {
  EXPECT_TRUE(Contains({"a", "b"}, "b"));
  EXPECT_FALSE(Contains({"a", "b"}, "B"));
  // An empty text is an ordinary element: an empty list does not hold it, the next list does.
  EXPECT_FALSE(Contains({}, ""));
  EXPECT_TRUE(Contains({"", "x"}, ""));
}

TEST(StringArray, Delete) {
  struct Case {
    List array1, array2;
    bool preserveOrder;
    List result;
  };
  // Removing "b" from c, a, b, a gives c, a, a in kept order, but a, c without it: sorted, and the
  // repeated "a" only once.
  const Case cases[] = {
      {{"a", "", "b", ""}, {""}, true, {"a", "b"}},
      {{"a", "a"}, {}, true, {"a", "a"}},
      {{"c", "a", "b", "a"}, {"b"}, true, {"c", "a", "a"}},
      {{"c", "a", "b", "a"}, {"b"}, false, {"a", "c"}},
      {{}, {"x"}, true, {}},
      {{"x"}, {"x", "x"}, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Delete(c.array1, c.array2, c.preserveOrder), c.result);
}

TEST(StringArray, Unique) {
  struct Case {
    List list;
    bool preserveOrder;
    List result;
  };
  // In kept order the first "b" holds its place and the later one goes, giving b, a; otherwise the
  // result is sorted to a, b.
  const Case cases[] = {
      {{"b", "a", "b"}, true, {"b", "a"}},
      {{"b", "a", "b"}, false, {"a", "b"}},
      {{"f-2", "f-1", "f-2", "f-3", "f-1"}, true, {"f-2", "f-1", "f-3"}},
      {{}, true, {}},
      {{"", ""}, true, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Unique(c.list, c.preserveOrder), c.result);
}

}  // namespace
}  // namespace corvane::stringarray
