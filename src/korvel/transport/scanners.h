// Family stream usage scanners: each reads one line of a streamed response
// (as the line splitter returned it, terminator included, or the
// unterminated last line) and updates the observing stream's usage snapshot
// and running cache-read observation.
//
// Pure functions over the snapshot they are given; they never fail. A line
// is read lossily, as the "data:" reader reads it (invalid UTF-8 and escaped
// lone surrogates count as U+FFFD); one not of the family's framing, not JSON
// or not of the family's shape leaves the usage fields as they were. The snapshot's
// cache_read_observation is the stream's running observation: scanners
// change it only through merge_cache_read_observation and never copy a
// parser's observation into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "korvel/metering/cache_read.h"
#include "korvel/metering/usage.h"
#include "korvel/metering/usage_dialect.h"

namespace korvel::transport {

// The family whose response stream is observed: its usage dialect (one list
// for both; bedrock has no streamed endpoint here, and like any byte outside
// the six streamed families it is scanned as chat_completions).
using StreamFamily = metering::UsageDialect;

// True when the scanner stored usage in `snapshot`.
using StreamUsageScanner = bool (*)(std::string_view line, metering::ParsedUsage& snapshot);

// The merge rule of a newly classified observation into a stored one: a
// stored pair that is not allowed counts (and is stored) as none; a candidate
// that is none or not allowed changes nothing further; an allowed candidate
// with status absent only fills an empty slot; any other allowed candidate
// replaces the stored one. So a reported or malformed reading is never
// overwritten by a later absent one.
void merge_cache_read_observation(std::optional<metering::CacheReadObservation>& stored,
                                  std::optional<metering::CacheReadObservation> candidate) noexcept;

// SSE "data:" JSON; usage when the value has a non-null "usage" member, read
// from the whole value by the Chat Completions parser.
bool scan_chat_stream_usage(std::string_view line, metering::ParsedUsage& snapshot);

// SSE "data:" JSON; the usage holder is the event's "response" member when it
// has one (of any type), else the event; usage when the holder has a non-null
// "usage", read by the Responses parser from the holder.
bool scan_responses_stream_usage(std::string_view line, metering::ParsedUsage& snapshot);

// SSE "data:" JSON. "message_start" sets the input and cache counts from
// "message"."usage"; "message_delta" sets the output count from "usage" and
// also replaces the input and cache counts with the ones it carries as valid
// counters (Anthropic reports them cumulatively, and they grow during a
// message that uses server tools); counts it does not carry keep their
// "message_start" values. Both set reasoning_included; fields not named keep
// their values. Any other event type gives false.
bool scan_anthropic_stream_usage(std::string_view line, metering::ParsedUsage& snapshot);

// SSE "data:" JSON; usage when the Gemini parser finds "usageMetadata" on
// the whole value.
bool scan_gemini_stream_usage(std::string_view line, metering::ParsedUsage& snapshot);

// SSE "data:" JSON; the value's "usage" member, else "delta"."usage", wrapped
// as {"usage": ...} for the Cohere parser (no usage when both counts are 0).
bool scan_cohere_stream_usage(std::string_view line, metering::ParsedUsage& snapshot);

// One JSON document per line (trimmed, no prefix); usage when the Ollama
// parser finds "prompt_eval_count" or "eval_count".
bool scan_ollama_stream_usage(std::string_view line, metering::ParsedUsage& snapshot);

// The scanner of a family, and whether its observing stream recognises the
// SSE end marker "data: [DONE]" (Chat Completions only).
StreamUsageScanner stream_usage_scanner(StreamFamily family) noexcept;
bool stream_done_sentinel(StreamFamily family) noexcept;

}  // namespace korvel::transport
