#pragma once

#include <string>
#include <vector>

namespace corvane::redis {

// One reply of a Redis server (RESP2).
struct Reply {
  enum class Type { String, Array, Integer, Nil, Status, Error };

  Type type = Type::Nil;
  std::string text{};             // String (binary-safe), Status, Error
  long long integer = 0;          // Integer
  std::vector<Reply> elements{};  // Array

  bool operator==(const Reply&) const = default;
};

}  // namespace corvane::redis
