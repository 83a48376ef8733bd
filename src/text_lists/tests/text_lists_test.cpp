#include "text_lists/text_lists.h"

#include <gtest/gtest.h>

namespace corvane::text_lists {
namespace {

using List = std::vector<std::string>;

TEST(TextLists, Contains) {
  EXPECT_TRUE(Contains({"a", "b"}, "b"));
  EXPECT_FALSE(Contains({"a", "b"}, "B"));
  EXPECT_FALSE(Contains({}, ""));
  EXPECT_TRUE(Contains({"", "x"}, ""));
}

TEST(TextLists, Delete) {
  struct Case {
    List array1, array2;
    Order order;
    List result;
  };
  const Case cases[] = {
      {{"a", "", "b", ""}, {""}, Order::AsGiven, {"a", "b"}},
      {{"a", "a"}, {}, Order::AsGiven, {"a", "a"}},
      {{"c", "a", "b", "a"}, {"b"}, Order::AsGiven, {"c", "a", "a"}},
      {{"c", "a", "b", "a"}, {"b"}, Order::Ascending, {"a", "c"}},
      {{}, {"x"}, Order::AsGiven, {}},
      {{"x"}, {"x", "x"}, Order::Ascending, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Delete(c.array1, c.array2, c.order), c.result);
}

TEST(TextLists, Unique) {
  struct Case {
    List list;
    Order order;
    List result;
  };
  const Case cases[] = {
      {{"b", "a", "b"}, Order::AsGiven, {"b", "a"}},
      {{"b", "a", "b"}, Order::Ascending, {"a", "b"}},
      {{"f-2", "f-1", "f-2", "f-3", "f-1"}, Order::AsGiven, {"f-2", "f-1", "f-3"}},
      {{}, Order::AsGiven, {}},
      {{"", ""}, Order::AsGiven, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Unique(c.list, c.order), c.result);
}

}  // namespace
}  // namespace corvane::text_lists
