// The timing rules of the resilience layer as pure functions: the backoff
// wait before a retry, the saturating deadline of an attempt, and the
// conversion of configured float seconds to a duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "korvel/transport/provider_error.h"

namespace korvel::transport {

// Durations of the resilience layer: nanosecond resolution. The largest
// value (about 292 years) stands for "longer than can be represented".
using Nanos = std::chrono::nanoseconds;

inline constexpr Nanos kRetryBaseDelay = std::chrono::milliseconds(200);
inline constexpr Nanos kMaxBackoffDelay = std::chrono::seconds(30);
inline constexpr Nanos kStreamOpenTimeout = std::chrono::seconds(30);
inline constexpr Nanos kDefaultRequestTimeout = std::chrono::seconds(120);
inline constexpr Nanos kDefaultStreamIdleTimeout = std::chrono::seconds(90);

// The wait before the retry that follows `retries_done` earlier retries:
// base x 2^n (the factor is a 32-bit number: 4,294,967,295 for n >= 32),
// saturating, then capped at 30 seconds. Never overflows.
Nanos backoff_delay(Nanos base, std::uint32_t retries_done) noexcept;

struct RetryPolicy {
  Nanos base_delay = kRetryBaseDelay;
  std::uint32_t max_retries = 0;  // 0: one attempt only
};

// RateLimited, Transport, Timeout and Upstream with a status of 500 or more
// are retried; InvalidRequest, Authentication, CircuitOpen and Upstream
// below 500 are not.
bool is_retryable(const ProviderError& error) noexcept;

// After an attempt failed with `error` when `retries_done` retries were
// already made: the wait before the next attempt, or nullopt when the call
// ends with this error.
std::optional<Nanos> retry_wait(const RetryPolicy& policy, const ProviderError& error,
                                std::uint32_t retries_done) noexcept;

// `now` + `timeout`, saturating at the clock's largest instant.
template <class Clock>
typename Clock::time_point deadline_after(typename Clock::time_point now, Nanos timeout) noexcept {
  using Dur = typename Clock::duration;
  const auto max = Clock::time_point::max();
  if (timeout <= Nanos::zero()) return now;
  const auto room = std::chrono::duration_cast<Nanos>(max - now);
  if (timeout >= room) return max;
  return now + std::chrono::duration_cast<Dur>(timeout);
}

// Seconds from the configuration as a duration: raised to at least 0.001
// (negative values, -0.0 and NaN give 1 ms), rounded to the nearest
// nanosecond; values too large for the duration (infinity included) are
// clamped to the largest duration.
Nanos seconds_to_duration(double seconds) noexcept;

}  // namespace korvel::transport
