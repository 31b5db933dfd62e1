// What runs around each call of a provider handle: the credential expiry
// check before it, and the boundary timing stamped on its usage after it
// (the buffered call's duration here, the forwarding stream's durations in
// the codecs). One rule and one clock arithmetic serve both.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "korvel/base/result.h"
#include "korvel/metering/usage_v2.h"
#include "korvel/transport/provider_error.h"

namespace korvel::transport {

struct TypedProviderHandle;

// Refuses (Authentication) a credential within 30 seconds of its expiry, or
// any expiring credential when the system clock reads before 1970.
// `now_unix_secs` is the clock reading (nullopt: before 1970).
Result<void, ProviderError> check_credential_expiry_at(const TypedProviderHandle& handle,
                                                       std::optional<std::uint64_t> now_unix_secs);
// The same against the system clock.
Result<void, ProviderError> check_credential_expiry(const TypedProviderHandle& handle);

// Whole milliseconds of `elapsed` (saturating; negative counts as 0).
std::uint64_t duration_millis(std::chrono::nanoseconds elapsed) noexcept;
// Whole milliseconds from `start` to `now` on the monotonic clock; 0 when
// `now` is earlier.
std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point now) noexcept;
// Whole milliseconds since `start` on the monotonic clock.
std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) noexcept;

// The stamping rule of a boundary measurement: an absent `value` gets
// `measured` with source boundary; a present one without a source gets
// source origin; otherwise both stay unchanged.
void stamp_latency(std::optional<std::uint64_t>& value, std::optional<metering::LatencySource>& source,
                   std::uint64_t measured) noexcept;

// stamp_latency on the response's duration.
void record_duration_ms(metering::UsageV2& usage, std::uint64_t millis) noexcept;

}  // namespace korvel::transport
