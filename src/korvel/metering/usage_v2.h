// UsageV2, the neutral usage block of chat responses and usage stream events,
// with its three small enumerations (shared with UsageEvent) and writers.
//
// Plain values: copy freely, no locks. The writers append to a caller-owned
// buffer and cannot fail for any value the block can hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/json/value.h"
#include "korvel/json/writer.h"
#include "korvel/metering/cache_read.h"

namespace korvel::metering {

// How complete the counts are.
enum class UsageCompleteness : std::uint8_t { final = 0, partial = 1, unavailable = 2 };
// Whether every category of count was reported by the provider.
enum class UsageBasis : std::uint8_t { provider_reported = 0, estimated = 1 };
// Provenance of a latency: the origin's usage object, or measured here.
enum class LatencySource : std::uint8_t { origin = 0, boundary = 1 };

// Text forms ("final", "provider_reported", "origin", ...); static views.
std::string_view usage_completeness_text(UsageCompleteness value) noexcept;
std::string_view usage_basis_text(UsageBasis value) noexcept;
std::string_view latency_source_text(LatencySource value) noexcept;

// The text form as a generic JSON string value.
json::Value usage_completeness_to_value(UsageCompleteness value);
json::Value usage_basis_to_value(UsageBasis value);
json::Value latency_source_to_value(LatencySource value);

// Fields in declaration order, which is also the JSON key order.
struct UsageV2 {
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  // Written only when present and an allowed pair.
  std::optional<CacheReadObservation> cache_read_observation;
  std::optional<std::uint64_t> audio_input_tokens;
  std::optional<std::uint64_t> audio_output_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<bool> reasoning_included;
  std::optional<std::uint64_t> accepted_prediction_tokens;
  std::optional<std::uint64_t> rejected_prediction_tokens;
  UsageCompleteness completeness = UsageCompleteness::unavailable;
  UsageBasis basis = UsageBasis::provider_reported;
  std::uint32_t attempts = 1;
  std::optional<std::string> outcome;
  std::optional<std::string> upstream_request_id;
  std::optional<std::uint64_t> duration_ms;
  std::optional<LatencySource> duration_source;
  std::optional<std::uint64_t> time_to_first_token_ms;
  std::optional<LatencySource> time_to_first_token_source;
  friend bool operator==(const UsageV2&, const UsageV2&) = default;
};

// Appends the block as one compact JSON object; absent fields have no key.
void write_usage_v2_json(std::string& out, const UsageV2& usage);

// Entry writers of the write_entry_* family.
void write_entry_usage(json::ObjectWriter& obj, std::string_view key, const UsageV2& usage);
void write_entry_usage_completeness(json::ObjectWriter& obj, std::string_view key, UsageCompleteness value);
void write_entry_usage_basis(json::ObjectWriter& obj, std::string_view key, UsageBasis value);
// Writes null for an absent value.
void write_entry_opt_latency_source(json::ObjectWriter& obj, std::string_view key,
                                    const std::optional<LatencySource>& value);

}  // namespace korvel::metering
