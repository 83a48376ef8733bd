#pragma once

#include <string>
#include <string_view>
#include <vector>

// Helpers over lists of texts.
namespace corvane::stringarray {

// Whether `list` holds `text` (exact comparison), scanning from the front.
bool Contains(const std::vector<std::string>& list, std::string_view text);

// `array1` without the texts of `array2`. With `preserveOrder`, every
// surviving element of `array1` in its order (repeats kept); without it, the
// surviving texts once each, in ascending order.
std::vector<std::string> Delete(const std::vector<std::string>& array1, const std::vector<std::string>& array2,
                                bool preserveOrder);

// The list with each text once. With `preserveOrder`, the first occurrence of
// each text stays in its place; without it, in ascending order.
std::vector<std::string> Unique(const std::vector<std::string>& list, bool preserveOrder);

}  // namespace corvane::stringarray
