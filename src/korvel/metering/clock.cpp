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

void put_digits(std::string& out, std::uint64_t value, int width) {
  std::array<char, 20> buf{};
  for (int i = width - 1; i >= 0; --i) {
    buf[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf.data(), static_cast<std::size_t>(width));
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

  std::string out;
  out.reserve(30);
  put_digits(out, static_cast<std::uint64_t>(date.year), 4);
  out.push_back('-');
  put_digits(out, date.month, 2);
  out.push_back('-');
  put_digits(out, date.day, 2);
  out.push_back('T');
  put_digits(out, static_cast<std::uint64_t>(secs_of_day / 3600), 2);
  out.push_back(':');
  put_digits(out, static_cast<std::uint64_t>(secs_of_day / 60 % 60), 2);
  out.push_back(':');
  put_digits(out, static_cast<std::uint64_t>(secs_of_day % 60), 2);
  if (nanos != 0) {
    out.push_back('.');
    put_digits(out, nanos, 9);
    while (out.back() == '0') out.pop_back();
  }
  out.push_back('Z');
  return out;
}

std::string format_rfc3339_utc(WallInstant instant) {
  const auto since_epoch = instant.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return format_rfc3339_utc(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

}  // namespace korvel::metering
