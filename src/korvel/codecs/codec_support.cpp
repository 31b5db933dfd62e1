/*
 * Implements the shared codec helpers that the header declares: refusals built as invalid_request
 * errors, the answer-count check over a request extension, the base64 data-URL split, the
 * finish-reason table lookup, the buffered usage block and the in-band stream error. None of them
 * keeps state between calls; each builds its result from its arguments.
 */
#include "korvel/codecs/codec_support.h"

#include "korvel/codecs/messages.h"
#include "korvel/metering/cache_read.h"

namespace korvel::codecs {

namespace {

constexpr std::string_view kBase64Marker = ";base64,";

}  // namespace

transport::ProviderError refuse(std::string_view message) {
  return transport::ProviderError::invalid_request(std::string(message));
}

// The message is the prefix, the call's id, the not-JSON text and the reader's error text, joined
// in that order with no separator added here.
transport::ProviderError tool_arguments_refusal(const contract::ToolCallV1& call, const json::ReadError& error) {
  std::string message(msg::kToolCallPrefix);
  message += call.id;
  message += msg::kToolCallArgumentsNotJson;
  message += error.to_string();
  return transport::ProviderError::invalid_request(std::move(message));
}

json::Value string_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

bool asks_several_answers(const contract::ChatRequestV1& request, std::string_view extension_key,
                          std::string_view count) {
  const json::Value* extension = request.extensions.find(extension_key);
  const json::Value* value = extension ? extension->pointer(count) : nullptr;
  // A missing extension, a missing pointer target or a value as_f64 gives no number for all count
  // as one answer: "n": 2 gives true, "n": 1 or 1.0 gives false.
  const std::optional<double> number = value ? value->as_f64() : std::nullopt;
  return number && *number > 1;
}

std::optional<std::pair<std::string_view, std::string_view>> split_base64_data_url(std::string_view rest) noexcept {
  // find takes the first marker, so "image/png;base64,AAA" gives ("image/png", "AAA"), and any
  // later ";base64," stays inside the data part.
  const auto at = rest.find(kBase64Marker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{rest.substr(0, at), rest.substr(at + kBase64Marker.size())};
}

contract::FinishReasonV1 lookup_finish_reason(std::span<const FinishReasonRow> table, std::string_view text) noexcept {
  // Linear scan in table order with exact byte comparison, so a duplicate name resolves to its
  // first row and "stop" does not match "STOP".
  for (const auto& [name, reason] : table) {
    if (name == text) return reason;
  }
  return contract::FinishReasonV1::Unknown;
}

metering::UsageV2 buffered_usage(const metering::ParsedUsage& usage) {
  metering::UsageV2 out;
  out.tokens_in = usage.tokens_in;
  out.tokens_out = usage.tokens_out;
  out.cache_creation_tokens = usage.cache_creation_tokens;
  out.cache_read_tokens = usage.cache_read_tokens;
  // An observation outside the allowed pairs is dropped, while the counters above stay as parsed.
  if (usage.cache_read_observation && metering::is_allowed_cache_read_pair(*usage.cache_read_observation)) {
    out.cache_read_observation = usage.cache_read_observation;
  }
  // A zero reasoning count stays unset rather than being reported as 0.
  if (usage.reasoning_tokens != 0) out.reasoning_tokens = usage.reasoning_tokens;
  out.reasoning_included = usage.reasoning_included;
  out.completeness = metering::UsageCompleteness::final;
  out.basis = metering::UsageBasis::provider_reported;
  out.attempts = 0;
  out.duration_ms = usage.duration_ms;
  if (usage.duration_ms) out.duration_source = metering::LatencySource::origin;
  out.time_to_first_token_ms = usage.time_to_first_token_ms;
  if (usage.time_to_first_token_ms) out.time_to_first_token_source = metering::LatencySource::origin;
  return out;
}

transport::ProviderError upstream_stream_error(json::Element payload, std::string_view fallback) {
  std::string_view message = fallback;
  // The first pointer that yields a string wins: {"error":{"message":"x"}} gives "x" and
  // {"error":"y"} gives "y". An error object without a string message falls through to the
  // top-level "message", then to `fallback`.
  for (std::string_view pointer : {"/error/message", "/error", "/message"}) {
    if (const auto text = payload.pointer(pointer).as_string()) {
      message = *text;
      break;
    }
  }
  return transport::ProviderError::transport(std::string(message));
}

}  // namespace korvel::codecs
