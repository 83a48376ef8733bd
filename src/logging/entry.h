#pragma once

#include <chrono>
#include <map>
#include <string>

#include "logging/level.h"

namespace corvane::logging {

// Field values are kept in their printed text form; the map keeps keys in
// ascending byte order, which is the order lines and alert mails show them in.
using Fields = std::map<std::string, std::string, std::less<>>;

// A finished log entry, as hooks and formatters see it.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  Fields fields;
};

}  // namespace corvane::logging
