// Built-in usage parsers: the token usage of one provider response body (or
// one stream chunk that carries usage) in each of the seven usage dialects.
//
// All functions are pure over their arguments and thread-safe (a document is
// read as its own threads rule says). They read an element of a parsed
// document, which must live for the call, copy nothing out of it but
// numbers, and never fail: a body without usage in the dialect's shape gives
// nullopt and every bad counter reads as 0. A missing (default) element reads
// as JSON null. Two WARN events may be emitted through the log facade
// (targets korvel.usage.absurd_count and korvel.usage.inconsistent_cache);
// whether a sink hears them never changes a result.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "korvel/json/document.h"
#include "korvel/json/value.h"
#include "korvel/metering/cache_read.h"
#include "korvel/metering/usage_dialect.h"

namespace korvel::metering {

// One call's usage. tokens_in is always fresh (uncached) input.
struct ParsedUsage {
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cache_creation_tokens = 0;  // Anthropic and Bedrock shapes only
  std::uint64_t cache_read_tokens = 0;
  std::optional<CacheReadObservation> cache_read_observation;
  std::uint64_t reasoning_tokens = 0;
  // true: reasoning_tokens are inside tokens_out; false: on top; nullopt: unknown.
  std::optional<bool> reasoning_included;
  std::optional<std::uint64_t> duration_ms;             // reported by the origin
  std::optional<std::uint64_t> time_to_first_token_ms;  // reported by the origin
  friend bool operator==(const ParsedUsage&, const ParsedUsage&) = default;
};

// The dialect of a provider slug: byte-exact ("Gemini", " gemini", "openai"
// and "" are all chat_completions).
UsageDialect usage_dialect_for_provider(std::string_view provider) noexcept;

// What parse_usage_for_dialect found: the usage (nullopt: none in this
// dialect's shape) and the whole-body cache-read observation.
struct DialectUsage {
  std::optional<ParsedUsage> usage;
  CacheReadObservation observation;
  friend bool operator==(const DialectUsage&, const DialectUsage&) = default;
};

// Runs the dialect's parser on a whole response body.
DialectUsage parse_usage_for_dialect(UsageDialect dialect, json::Element body);

// Picks the dialect from the slug and parses; a body without usage gives all
// counters 0 with reasoning_included and latencies absent. The observation is
// always the whole-body one.
ParsedUsage parse_builtin_usage(std::string_view provider, json::Element body);

// Single-dialect parsers, for whole bodies and for one stream chunk. Each
// result's cache_read_observation is classify_cache_read of its dialect over
// the same value. parse_responses_usage takes a Responses body or the
// "response" object of a stream event (the holder of "usage").
std::optional<ParsedUsage> parse_openai_chat_usage(json::Element body);
std::optional<ParsedUsage> parse_responses_usage(json::Element body);
std::optional<ParsedUsage> parse_anthropic_usage(json::Element body);
std::optional<ParsedUsage> parse_gemini_usage(json::Element body);
std::optional<ParsedUsage> parse_cohere_usage(json::Element body);
std::optional<ParsedUsage> parse_ollama_usage(json::Element body);
std::optional<ParsedUsage> parse_bedrock_usage(json::Element body);

// The member `key` of `holder` when it is a valid usage counter, else 0 (also
// when `holder` is not an object or has no such member). An unsigned integer
// above MAX_PLAUSIBLE_USAGE_COUNT also emits korvel.usage.absurd_count.
std::uint64_t read_usage_counter(json::Element holder, std::string_view key);

// A latency member in milliseconds: any finite, non-negative JSON number,
// rounded half away from zero, present when the rounded value is below 2^63.
std::optional<std::uint64_t> read_usage_duration_ms(json::Element holder, std::string_view key);

// Why a Chat Completions usage object is not consistent.
enum class ChatUsageVerdictKind : std::uint8_t {
  NotAnObject = 0,
  MissingUsage = 1,
  InvalidField = 2,  // `field` names the offending member
  Inconsistent = 3,
};

struct ChatUsageVerdict {
  ChatUsageVerdictKind kind = ChatUsageVerdictKind::Inconsistent;
  // Dotted path of the offending member (static text), only for InvalidField.
  std::string_view field;
  friend bool operator==(const ChatUsageVerdict&, const ChatUsageVerdict&) = default;
};

// The strict check of a Chat Completions body: nullopt when consistent. It
// repairs nothing and emits no warnings.
std::optional<ChatUsageVerdict> check_chat_usage_consistency(json::Element body);

}  // namespace korvel::metering
