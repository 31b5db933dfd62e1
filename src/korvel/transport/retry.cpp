/*
 * Computes retry timing. backoff_delay doubles the base for each earlier retry using saturating
 * arithmetic. retry_wait combines that delay with is_retryable and the policy's retry budget.
 * seconds_to_duration turns configured seconds into a clamped nanosecond duration.
 */
#include "korvel/transport/retry.h"

#include <cmath>
#include <limits>

namespace korvel::transport {

Nanos backoff_delay(Nanos base, std::uint32_t retries_done) noexcept {
  const std::uint64_t factor =
      retries_done >= 32 ? std::numeric_limits<std::uint32_t>::max() : (std::uint64_t{1} << retries_done);
  const auto max = Nanos::max().count();
  const auto b = base.count() < 0 ? 0 : base.count();
  // The overflow test divides the maximum by the factor instead of multiplying first. With a 200
  // ms base and 3 retries done, the factor is 8 and the wait is 1.6 s. With 8 retries done, 51.2 s
  // is capped to 30 s.
  Nanos delay = b != 0 && static_cast<std::uint64_t>(b) > static_cast<std::uint64_t>(max) / factor
                    ? Nanos::max()
                    : Nanos(static_cast<Nanos::rep>(static_cast<std::uint64_t>(b) * factor));
  return delay < kMaxBackoffDelay ? delay : kMaxBackoffDelay;
}

bool is_retryable(const ProviderError& error) noexcept {
  switch (error.kind()) {
    case ProviderErrorKind::RateLimited:
    case ProviderErrorKind::Transport:
    case ProviderErrorKind::Timeout:
      return true;
    case ProviderErrorKind::Upstream:
      return error.status() >= 500;
    case ProviderErrorKind::InvalidRequest:
    case ProviderErrorKind::Authentication:
    case ProviderErrorKind::CircuitOpen:
      return false;
  }
  return false;
}

std::optional<Nanos> retry_wait(const RetryPolicy& policy, const ProviderError& error,
                                std::uint32_t retries_done) noexcept {
  // Retryability is checked first. With max_retries 2 and retries_done 2, even a Timeout ends the
  // call here.
  if (!is_retryable(error) || retries_done >= policy.max_retries) return std::nullopt;
  return backoff_delay(policy.base_delay, retries_done);
}

Nanos seconds_to_duration(double seconds) noexcept {
  if (!(seconds >= 0.001)) seconds = 0.001;  // NaN and negatives too
  const double whole = std::floor(seconds);
  // Whole seconds beyond what the nanosecond count holds: clamp.
  if (whole >= static_cast<double>(std::numeric_limits<Nanos::rep>::max() / 1'000'000'000)) return Nanos::max();
  const auto secs = static_cast<std::int64_t>(whole);
  // The fraction is rounded apart from the whole seconds. So 1.5 gives 1 s plus 500,000,000 ns,
  // and the two are added as chrono durations.
  auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  return std::chrono::seconds(secs) + Nanos(nanos);
}

}  // namespace korvel::transport
