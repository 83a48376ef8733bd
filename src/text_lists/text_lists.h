#pragma once

#include <string>
#include <string_view>
#include <vector>

// Helpers over lists of texts.
namespace corvane::text_lists {

// The order of a list that Delete or Unique gives: the texts that stay, in
// the order they were given in (repeats kept by Delete), or each once in
// ascending order.
enum class Order { AsGiven, Ascending };

// Whether `list` holds `text` (exact comparison), scanning from the front.
bool Contains(const std::vector<std::string>& list, std::string_view text);

// `array1` without the texts of `array2`. Order::AsGiven keeps every
// surviving element of `array1` in its order (repeats kept); Order::Ascending
// gives the surviving texts once each, in ascending order.
std::vector<std::string> Delete(const std::vector<std::string>& array1, const std::vector<std::string>& array2,
                                Order order);

// The list with each text once. Order::AsGiven keeps the first occurrence of
// each text in its place; Order::Ascending sorts them.
std::vector<std::string> Unique(const std::vector<std::string>& list, Order order);

}  // namespace corvane::text_lists
