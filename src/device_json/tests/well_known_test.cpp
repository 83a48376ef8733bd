/*
 * Checks formatTimestamp and parseTimestamp against fixed pairs of text and seconds since 1970. In
 * both tables std::nullopt marks input that must be refused.
 */
#include "device_json/well_known.h"

#include <gtest/gtest.h>

namespace corvane::devicejson {
namespace {

TEST(Timestamp, FormatsWithTheShortestFractionGroup) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::optional<std::string> text;
  };
  // The fraction takes 3, 6 or 9 digits, the fewest that lose nothing: 500000000 gives .500, 1000
  // gives .000001 and 7 needs all nine. Second -1 checks rounding towards the earlier day, and the
  // range is tested at both ends and one second beyond each.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1797306926, 0, "2026-12-15T03:55:26Z"},
      {1797306926, 500000000, "2026-12-15T03:55:26.500Z"},
      {1797306926, 1000, "2026-12-15T03:55:26.000001Z"},
      {1797306926, 7, "2026-12-15T03:55:26.000000007Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
      {-62135596801, 0, std::nullopt},
      {253402300800, 0, std::nullopt},
      {0, -1, std::nullopt},
      {0, 1000000000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTimestamp(c.seconds, c.nanos), c.text) << c.seconds;
}

TEST(Timestamp, ParsesOffsetsAndRefusesBadDates) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::int64_t, std::int32_t>> value;
  };
  // The first three rows name the same second, since an offset is subtracted: 04:55:26 at +01:00
  // and 22:55:26 of the day before at -05:00 are both 03:55:26 UTC.
  const Case cases[] = {
      {"2026-12-15T03:55:26Z", std::pair<std::int64_t, std::int32_t>{1797306926, 0}},
      {"2026-12-15T04:55:26.25+01:00", std::pair<std::int64_t, std::int32_t>{1797306926, 250000000}},
      {"2026-12-14T22:55:26-05:00", std::pair<std::int64_t, std::int32_t>{1797306926, 0}},
      {"2024-02-29T00:00:00Z", std::pair<std::int64_t, std::int32_t>{1709164800, 0}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-12-15 03:55:26Z", std::nullopt},
      {"2026-12-15T03:55:26", std::nullopt},
      {"2026-12-15T03:55:26.Z", std::nullopt},
      {"2026-12-15T03:55:26.1234567890Z", std::nullopt},
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T03:55:26Zjunk", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parseTimestamp(c.text);
    // Once this holds, a parsed value implies an expected one, so c.value can be dereferenced
    // below.
    ASSERT_EQ(parsed.has_value(), c.value.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->seconds, c.value->first) << c.text;
      EXPECT_EQ(parsed->nanos, c.value->second) << c.text;
    }
  }
}

}  // namespace
}  // namespace corvane::devicejson
