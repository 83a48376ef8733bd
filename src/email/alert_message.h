#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "logging/entry.h"

namespace corvane::email {

// The alert text for an entry: a Subject and a From header, an empty line,
// and the entry's body (alertBody). No To or Date header and no closing
// line end.
std::string createMessage(const logging::Entry& entry, std::string_view appname, std::string_view from);

// An entry as an alert shows it: the local time ("YYYYMMDD hh:mm:ss"), " - "
// and the message, a line end, and the fields as "map[key:value ...]" in
// ascending key order.
std::string alertBody(const logging::Entry& entry);

// A time as alerts write it: local time, "YYYYMMDD hh:mm:ss".
std::string alertTime(std::chrono::system_clock::time_point time);

}  // namespace corvane::email
