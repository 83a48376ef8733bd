#include "text_lists/text_lists.h"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace corvane::text_lists {

bool Contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<std::string> Delete(const std::vector<std::string>& array1, const std::vector<std::string>& array2,
                                Order order) {
  std::set<std::string_view> remaining(array1.begin(), array1.end());
  for (const auto& text : array2) remaining.erase(text);
  std::vector<std::string> result;
  if (order == Order::AsGiven) {
    for (const auto& text : array1) {
      if (remaining.count(text) != 0) result.push_back(text);
    }
  } else {
    result.assign(remaining.begin(), remaining.end());
  }
  return result;
}

std::vector<std::string> Unique(const std::vector<std::string>& list, Order order) {
  if (order == Order::Ascending) {
    std::set<std::string_view> distinct(list.begin(), list.end());
    return {distinct.begin(), distinct.end()};
  }
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> result;
  for (const auto& text : list) {
    if (seen.insert(text).second) result.push_back(text);
  }
  return result;
}

}  // namespace corvane::text_lists
