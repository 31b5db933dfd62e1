#include "korvel/codecs/parsed_usage.h"

#include "korvel/metering/cache_read.h"

namespace korvel::codecs {

metering::UsageV2 buffered_usage_from_parsed(const metering::ParsedUsage& usage) {
  metering::UsageV2 out;
  out.tokens_in = usage.tokens_in;
  out.tokens_out = usage.tokens_out;
  out.cache_creation_tokens = usage.cache_creation_tokens;
  out.cache_read_tokens = usage.cache_read_tokens;
  if (usage.cache_read_observation && metering::is_allowed_cache_read_pair(*usage.cache_read_observation)) {
    out.cache_read_observation = usage.cache_read_observation;
  }
  if (usage.reasoning_tokens != 0) out.reasoning_tokens = usage.reasoning_tokens;
  out.reasoning_included = usage.reasoning_included;
  out.completeness = metering::UsageCompleteness::final;
  out.basis = metering::UsageBasis::provider_reported;
  out.attempts = 0;
  if (usage.duration_ms) {
    out.duration_ms = usage.duration_ms;
    out.duration_source = metering::LatencySource::origin;
  }
  if (usage.time_to_first_token_ms) {
    out.time_to_first_token_ms = usage.time_to_first_token_ms;
    out.time_to_first_token_source = metering::LatencySource::origin;
  }
  return out;
}

}  // namespace korvel::codecs
