#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvane::devicejson {

// Hands a parsed JSON value to a SAX handler (nlohmann's interface) as the
// parser would hand the value's text: depth first, members in the value's
// order, numbers with their text. Stops, giving false, as soon as the handler
// does. Iterative, so that a deeply nested value cannot exhaust the stack
// before the handler's own depth bound.
template <typename Handler>
bool walkJsonValue(const nlohmann::json& root, Handler& handler) {
  using Json = nlohmann::json;
  const auto scalar = [&handler](const Json& value) {
    switch (value.type()) {
      case Json::value_t::null: return handler.null();
      case Json::value_t::boolean: return handler.boolean(value.get<bool>());
      case Json::value_t::number_integer: return handler.number_integer(value.get<std::int64_t>());
      case Json::value_t::number_unsigned: return handler.number_unsigned(value.get<std::uint64_t>());
      case Json::value_t::number_float: {
        const std::string text = value.dump();
        return handler.number_float(value.get<double>(), text);
      }
      case Json::value_t::string: {
        std::string text = value.get<std::string>();
        return handler.string(text);
      }
      case Json::value_t::binary: {
        Json::binary_t bytes = value.get_binary();
        return handler.binary(bytes);
      }
      default: return false;  // a discarded value: what the parser gives for a syntax error
    }
  };
  struct Level {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Level> levels;
  const auto open = [&](const Json& value) {
    if (value.is_object()) {
      if (!handler.start_object(value.size())) return false;
    } else if (value.is_array()) {
      if (!handler.start_array(value.size())) return false;
    } else {
      return scalar(value);
    }
    levels.push_back({&value, value.cbegin()});
    return true;
  };
  if (!open(root)) return false;
  while (!levels.empty()) {
    Level& level = levels.back();
    const bool object = level.container->is_object();
    if (level.next == level.container->cend()) {
      levels.pop_back();
      if (!(object ? handler.end_object() : handler.end_array())) return false;
      continue;
    }
    const Json& value = *level.next;
    if (object) {
      std::string name = level.next.key();
      if (!handler.key(name)) return false;
    }
    ++level.next;
    if (!open(value)) return false;
  }
  return true;
}

}  // namespace corvane::devicejson
