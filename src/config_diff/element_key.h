#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::configdiff {

// The keys that identify the elements of the array member `array`, one per
// element, or nothing when elements of that array are to be matched by
// position: the array has no key (it is not a known record list), an element
// lacks its key, or two elements share one.
std::optional<std::vector<std::string>> elementKeys(std::string_view array, const nlohmann::json& elements);

}  // namespace corvane::configdiff
