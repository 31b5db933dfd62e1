/*
 * Guards a provider call with a credential expiry check and measures its boundary timing.
 * check_credential_expiry reads the system clock and defers to check_credential_expiry_at. The
 * elapsed_millis overloads reduce monotonic clock spans through duration_millis.
 * record_duration_ms applies stamp_latency to a usage's duration fields.
 */
#include "korvel/transport/per_call.h"

#include "korvel/base/saturating.h"
#include "korvel/transport/factories.h"

namespace korvel::transport {

Result<void, ProviderError> check_credential_expiry_at(const TypedProviderHandle& handle,
                                                       std::optional<std::uint64_t> now_unix_secs) {
  if (!handle.credential_expiry) return {};
  if (!now_unix_secs) return fail(ProviderError::authentication());
  const std::uint64_t now = *now_unix_secs;
  // Saturating, so a clock reading near the top of the range cannot wrap to a small number and
  // pass. For example, with expiry 1000, now 970 gives 1000 and is refused, while now 969 gives
  // 999 and passes.
  const std::uint64_t margin = saturating_add(now, 30);
  if (margin >= *handle.credential_expiry) return fail(ProviderError::authentication());
  return {};
}

Result<void, ProviderError> check_credential_expiry(const TypedProviderHandle& handle) {
  if (!handle.credential_expiry) return {};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::optional<std::uint64_t> secs;
  // A reading before 1970 leaves secs as nullopt, which check_credential_expiry_at refuses for any
  // expiring credential.
  if (since_epoch.count() >= 0) {
    secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  }
  return check_credential_expiry_at(handle, secs);
}

std::uint64_t duration_millis(std::chrono::nanoseconds elapsed) noexcept {
  // The duration_cast below truncates, so 1'999'999 ns gives 1 and 999'999 ns gives 0.
  if (elapsed.count() <= 0) return 0;
  // nanoseconds hold at most ~292 years, so whole milliseconds always fit.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point now) noexcept {
  return duration_millis(now - start);
}

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) noexcept {
  return elapsed_millis(start, std::chrono::steady_clock::now());
}

void stamp_latency(std::optional<std::uint64_t>& value, std::optional<metering::LatencySource>& source,
                   std::uint64_t measured) noexcept {
  // A measurement never overwrites a value already present; such a value only gets labelled
  // origin, and only if it has no source yet.
  if (!value) {
    value = measured;
    source = metering::LatencySource::boundary;
  } else if (!source) {
    source = metering::LatencySource::origin;
  }
}

void record_duration_ms(metering::UsageV2& usage, std::uint64_t millis) noexcept {
  stamp_latency(usage.duration_ms, usage.duration_source, millis);
}

}  // namespace korvel::transport
