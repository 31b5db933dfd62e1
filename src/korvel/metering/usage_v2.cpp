/*
 * Maps the three usage enumerations to fixed texts and writes a UsageV2 block as one JSON object.
 * The JSON value converters and the entry writers all go through the text functions, so changing a
 * text there changes every output. write_usage_v2_json always writes the four counts,
 * completeness, basis and attempts, and writes each optional field only when it is present, in the
 * struct's declaration order. write_entry_usage nests that same object under a key of an enclosing
 * writer.
 */
#include "korvel/metering/usage_v2.h"

#include <array>

namespace korvel::metering {
namespace {

// Indexed by the enumeration's underlying value, so the order must follow UsageCompleteness: final
// 0, partial 1, unavailable 2.
constexpr std::array<std::string_view, 3> kCompletenessTexts = {"final", "partial", "unavailable"};
constexpr std::array<std::string_view, 2> kLatencySourceTexts = {"origin", "boundary"};

}  // namespace

std::string_view usage_completeness_text(UsageCompleteness value) noexcept {
  const auto i = static_cast<std::size_t>(value);
  // A value outside the table, such as a cast 7, reads as "unavailable" rather than indexing past
  // the array.
  return i < kCompletenessTexts.size() ? kCompletenessTexts[i] : kCompletenessTexts[2];
}

// Anything but `estimated` is written as provider_reported.
std::string_view usage_basis_text(UsageBasis value) noexcept {
  return value == UsageBasis::estimated ? "estimated" : "provider_reported";
}

std::string_view latency_source_text(LatencySource value) noexcept {
  // Anything but boundary, including an out-of-range value, reads as "origin".
  return value == LatencySource::boundary ? kLatencySourceTexts[1] : kLatencySourceTexts[0];
}

json::Value usage_completeness_to_value(UsageCompleteness value) { return json::Value(usage_completeness_text(value)); }
json::Value usage_basis_to_value(UsageBasis value) { return json::Value(usage_basis_text(value)); }
json::Value latency_source_to_value(LatencySource value) { return json::Value(latency_source_text(value)); }

void write_usage_v2_json(std::string& out, const UsageV2& u) {
  json::ObjectWriter obj(out);
  json::write_entry_u64(obj, "tokens_in", u.tokens_in);
  json::write_entry_u64(obj, "tokens_out", u.tokens_out);
  json::write_entry_u64(obj, "cache_creation_tokens", u.cache_creation_tokens);
  json::write_entry_u64(obj, "cache_read_tokens", u.cache_read_tokens);
  // A disallowed pair is dropped exactly like an absent observation.
  if (u.cache_read_observation && is_allowed_cache_read_pair(*u.cache_read_observation)) {
    write_entry_opt_cache_read_observation(obj, "cache_read_observation", u.cache_read_observation);
  }
  // Each optional is tested before its writer, so an absent value produces no key at all, rather
  // than the null that write_entry_opt_latency_source writes for absence.
  if (u.audio_input_tokens) json::write_entry_opt_u64(obj, "audio_input_tokens", u.audio_input_tokens);
  if (u.audio_output_tokens) json::write_entry_opt_u64(obj, "audio_output_tokens", u.audio_output_tokens);
  if (u.reasoning_tokens) json::write_entry_opt_u64(obj, "reasoning_tokens", u.reasoning_tokens);
  if (u.reasoning_included) json::write_entry_opt_bool(obj, "reasoning_included", u.reasoning_included);
  if (u.accepted_prediction_tokens) {
    json::write_entry_opt_u64(obj, "accepted_prediction_tokens", u.accepted_prediction_tokens);
  }
  if (u.rejected_prediction_tokens) {
    json::write_entry_opt_u64(obj, "rejected_prediction_tokens", u.rejected_prediction_tokens);
  }
  // These keys are always present, and their names differ from UsageEvent's; a default block ends
  // with "completeness":"unavailable","basis":"provider_reported","attempts":1.
  write_entry_usage_completeness(obj, "completeness", u.completeness);
  write_entry_usage_basis(obj, "basis", u.basis);
  json::write_entry_u32(obj, "attempts", u.attempts);
  if (u.outcome) json::write_entry_opt_string(obj, "outcome", u.outcome);
  if (u.upstream_request_id) json::write_entry_opt_string(obj, "upstream_request_id", u.upstream_request_id);
  if (u.duration_ms) json::write_entry_opt_u64(obj, "duration_ms", u.duration_ms);
  if (u.duration_source) write_entry_opt_latency_source(obj, "duration_source", u.duration_source);
  if (u.time_to_first_token_ms) json::write_entry_opt_u64(obj, "time_to_first_token_ms", u.time_to_first_token_ms);
  if (u.time_to_first_token_source) {
    write_entry_opt_latency_source(obj, "time_to_first_token_source", u.time_to_first_token_source);
  }
  obj.close();
}

void write_entry_usage(json::ObjectWriter& obj, std::string_view key, const UsageV2& usage) {
  // The key goes through obj and the nested object is appended straight to obj's buffer, so it
  // becomes that key's value.
  obj.key(key);
  write_usage_v2_json(obj.out(), usage);
}

void write_entry_usage_completeness(json::ObjectWriter& obj, std::string_view key, UsageCompleteness value) {
  json::write_entry_string(obj, key, usage_completeness_text(value));
}

void write_entry_usage_basis(json::ObjectWriter& obj, std::string_view key, UsageBasis value) {
  json::write_entry_string(obj, key, usage_basis_text(value));
}

void write_entry_opt_latency_source(json::ObjectWriter& obj, std::string_view key,
                                    const std::optional<LatencySource>& value) {
  if (value) {
    json::write_entry_string(obj, key, latency_source_text(*value));
  } else {
    obj.key(key);
    obj.out().append("null");
  }
}

}  // namespace korvel::metering
