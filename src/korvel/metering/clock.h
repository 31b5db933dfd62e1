// Wall-clock time for metering: the instant type, the injectable clock that
// time-dependent rules read, and the RFC 3339 text of an instant.
//
// Rules that depend on time (budget windows) take their "now" from a
// WallClock so tests drive them with a manual clock; production code uses
// system_wall_clock().
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace korvel::metering {

// A UTC wall-clock instant with nanosecond precision (the range of a signed
// 64-bit nanosecond count, years 1678 to 2262).
using WallInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Source of "now". Implementations must be safe to call from any thread.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallInstant now() const = 0;
};

// The operating system's clock; a process-wide object that lives forever.
WallClock& system_wall_clock() noexcept;

// RFC 3339 UTC text of the instant `unix_seconds` + `nanos` (0..999,999,999)
// after the Unix epoch: "YYYY-MM-DDTHH:MM:SS", then "." and the nanoseconds
// as nine digits with trailing zeros removed when they are not zero, then
// "Z". An instant whose year is outside 0000..9999 gives the empty string.
std::string format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos);
std::string format_rfc3339_utc(WallInstant instant);

}  // namespace korvel::metering
