#pragma once

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::devicejson {

inline bool isTimestamp(const google::protobuf::Descriptor* descriptor) {
  return descriptor->full_name() == "google.protobuf.Timestamp";
}

// RFC 3339 in UTC with "Z", and 0, 3, 6 or 9 fractional digits as needed;
// none outside 0001-01-01T00:00:00Z..9999-12-31T23:59:59.999999999Z.
std::optional<std::string> formatTimestamp(std::int64_t seconds, std::int32_t nanos);

struct TimestampValue {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};
// Reads RFC 3339 ("Z" or a numeric offset, up to 9 fractional digits).
std::optional<TimestampValue> parseTimestamp(std::string_view text);

}  // namespace corvane::devicejson
