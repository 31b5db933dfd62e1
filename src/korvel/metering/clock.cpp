#include "korvel/metering/clock.h"

#include <array>

namespace korvel::metering {
namespace {

class SystemWallClock final : public WallClock {
 public:
  WallInstant now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's
// civil_from_days, valid over the whole range used here).
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d};
}

// Writes `value` as exactly `width` decimal digits ending at `end`, two at
// a time; returns the first digit's address.
char* put_digits(char* end, std::uint64_t value, int width) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  for (; width >= 2; width -= 2) {
    const std::size_t pair = static_cast<std::size_t>(value % 100) * 2;
    value /= 100;
    *--end = kPairs[pair + 1];
    *--end = kPairs[pair];
  }
  if (width == 1) *--end = static_cast<char>('0' + value % 10);
  return end;
}

}  // namespace

WallClock& system_wall_clock() noexcept {
  static SystemWallClock clock;
  return clock;
}

std::string format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos) {
  constexpr std::int64_t kSecondsPerDay = 86400;
  // Years 0000..9999 span about +-3.2e11 seconds around the epoch; anything
  // beyond this bound is out of range anyway and must not overflow below.
  constexpr std::int64_t kBound = std::int64_t{400'000} * 366 * kSecondsPerDay;
  if (unix_seconds > kBound || unix_seconds < -kBound || nanos > 999'999'999) return {};
  std::int64_t days = unix_seconds / kSecondsPerDay;
  std::int64_t secs_of_day = unix_seconds % kSecondsPerDay;
  if (secs_of_day < 0) {
    secs_of_day += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  if (date.year < 0 || date.year > 9999) return {};

  // Made in a buffer and copied once: the text is past the short-string size.
  char buf[30];  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ"
  put_digits(buf + 4, static_cast<std::uint64_t>(date.year), 4);
  buf[4] = '-';
  put_digits(buf + 7, date.month, 2);
  buf[7] = '-';
  put_digits(buf + 10, date.day, 2);
  buf[10] = 'T';
  put_digits(buf + 13, static_cast<std::uint64_t>(secs_of_day / 3600), 2);
  buf[13] = ':';
  put_digits(buf + 16, static_cast<std::uint64_t>(secs_of_day / 60 % 60), 2);
  buf[16] = ':';
  put_digits(buf + 19, static_cast<std::uint64_t>(secs_of_day % 60), 2);
  char* end = buf + 19;
  if (nanos != 0) {
    *end++ = '.';
    put_digits(end + 9, nanos, 9);
    end += 9;
    while (end[-1] == '0') --end;
  }
  *end++ = 'Z';
  return std::string(buf, end);
}

std::string format_rfc3339_utc(WallInstant instant) {
  const auto since_epoch = instant.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return format_rfc3339_utc(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

}  // namespace korvel::metering
