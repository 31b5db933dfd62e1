/*
 * Checks the UTC timestamp formatting and the system wall clock. format_rfc3339_utc takes either a
 * seconds and nanoseconds pair or a WallInstant. It writes RFC 3339 text with trailing zeros
 * dropped from the fraction, and it gives empty text for years outside 0000 to 9999.
 * system_wall_clock().now() must agree with std::chrono::system_clock.
 */
#include "korvel/metering/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace korvel::metering {
namespace {

// The rows cover the epoch, whole seconds, fractions from 1 ns to 999'999'999 ns, and leap-year
// rules. For example, 500'000'000 ns is written ".5" and 123'456'700 ns is written ".1234567". The
// rows also include both ends of the four-digit year range.
TEST(FormatRfc3339Utc, SecondsAndTrimmedFraction) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string_view text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1'704'067'200, 0, "2024-01-01T00:00:00Z"},
      {1'767'225'600, 0, "2026-01-01T00:00:00Z"},
      {1'767'225'600, 500'000'000, "2026-01-01T00:00:00.5Z"},
      {1'767'225'600, 123'456'700, "2026-01-01T00:00:00.1234567Z"},
      {1'767'225'600, 1, "2026-01-01T00:00:00.000000001Z"},
      {1'767'225'600, 999'999'999, "2026-01-01T00:00:00.999999999Z"},
      {951'782'400, 0, "2000-02-29T00:00:00Z"},     // leap day of a 400-year leap year
      {4'107'542'399, 0, "2100-02-28T23:59:59Z"},   // 2100 is not a leap year
      {4'107'542'400, 0, "2100-03-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-1, 250'000'000, "1969-12-31T23:59:59.25Z"},
      {-62'167'219'200, 0, "0000-01-01T00:00:00Z"},  // first instant of year 0
      {253'402'300'799, 0, "9999-12-31T23:59:59Z"},  // last second of year 9999
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(c.seconds, c.nanos), c.text) << c.seconds;
}

// Each input lies one second past an end of the 0000 to 9999 range, or is an int64 extreme. All of
// them must give empty text rather than a wrapped or overflowing date.
TEST(FormatRfc3339Utc, YearsOutsideFourDigitsGiveEmptyText) {
  const std::int64_t cases[] = {
      -62'167'219'201,  // last second of year -1
      253'402'300'800,  // first second of year 10000
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::int64_t>::min(),
  };
  for (std::int64_t seconds : cases) EXPECT_EQ(format_rfc3339_utc(seconds, 0), "") << seconds;
}

// -1 ns floors to second -1 with fraction 999'999'999, not to second 0 minus a fraction. The
// second case shows 123 ms printed as ".123".
TEST(FormatRfc3339Utc, InstantBeforeEpochSplitsIntoFloorSecondAndPositiveFraction) {
  const WallInstant t{std::chrono::nanoseconds(-1)};
  EXPECT_EQ(format_rfc3339_utc(t), "1969-12-31T23:59:59.999999999Z");
  const WallInstant u{std::chrono::seconds(1'767'225'600) + std::chrono::milliseconds(123)};
  EXPECT_EQ(format_rfc3339_utc(u), "2026-01-01T00:00:00.123Z");
}

// The wall read is bracketed by two system_clock reads, so it must fall between them.
TEST(SystemWallClock, ReadsTheSystemClock) {
  const auto before = std::chrono::system_clock::now();
  const WallInstant now = system_wall_clock().now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace korvel::metering
