/*
 * Reads one streamed line per call. Each family scanner parses the line: five of them expect SSE
 * data, and the Ollama scanner expects a bare JSON line. Each scanner passes the parsed value to
 * the cache-read classifier through merge_cache_read_observation, then stores any usage the family
 * parser finds in the caller's snapshot. The snapshot carries state across calls: the observation
 * builds up line by line, while usage fields are replaced or updated. stream_usage_scanner indexes
 * kScanners by the family's numeric value, so the array's order must match the enum's.
 */
#include "korvel/transport/scanners.h"

#include <array>
#include <utility>

#include "korvel/base/strings.h"
#include "korvel/json/document.h"
#include "korvel/metering/usage_dialect.h"
#include "korvel/transport/linesplit.h"

namespace korvel::transport {

using metering::CacheReadObservation;
using metering::ParsedUsage;
using metering::UsageDialect;

void merge_cache_read_observation(std::optional<CacheReadObservation>& stored,
                                  std::optional<CacheReadObservation> candidate) noexcept {
  // Resetting an unallowed stored pair first means the absent check below sees an empty slot, so
  // an allowed absent candidate can then fill it.
  if (stored && !metering::is_allowed_cache_read_pair(*stored)) stored.reset();
  if (!candidate || !metering::is_allowed_cache_read_pair(*candidate)) return;
  if (candidate->status == metering::CacheReadStatus::absent && stored) return;
  stored = candidate;
}

namespace {

using json::Element;

void classify_into(UsageDialect dialect, Element value, ParsedUsage& snapshot) {
  merge_cache_read_observation(snapshot.cache_read_observation,
                               metering::classify_stream_chunk_cache_read(dialect, value));
}

// Every field of `parsed` but its observation replaces the snapshot's.
bool store(std::optional<ParsedUsage> parsed, ParsedUsage& snapshot) {
  if (!parsed) return false;
  // The running observation is copied into parsed before the move. The assignment therefore
  // replaces every usage field but keeps the stream's observation instead of the parser's.
  parsed->cache_read_observation = snapshot.cache_read_observation;
  snapshot = std::move(*parsed);
  return true;
}

bool has_non_null(Element holder, std::string_view key) {
  const Element v = holder.get(key);
  return v && !v.is_null();
}

}  // namespace

bool scan_chat_stream_usage(std::string_view line, ParsedUsage& snapshot) {
  const std::optional<json::Document> doc = parse_sse_data_document(line);
  if (!doc) return false;
  const Element value = doc->root();
  classify_into(UsageDialect::chat_completions, value, snapshot);
  // A chunk without usage has already added its cache-read classification above; this check only
  // gates the parser. A chunk with "usage": null returns false.
  if (!has_non_null(value, "usage")) return false;
  return store(metering::parse_openai_chat_usage(value), snapshot);
}

bool scan_responses_stream_usage(std::string_view line, ParsedUsage& snapshot) {
  const std::optional<json::Document> doc = parse_sse_data_document(line);
  if (!doc) return false;
  const Element value = doc->root();
  classify_into(UsageDialect::responses, value, snapshot);
  const Element response = value.get("response");
  // A present "response" member is the holder whatever its type, and the top-level "usage" is then
  // not read.
  const Element holder = response ? response : value;
  if (!has_non_null(holder, "usage")) return false;
  return store(metering::parse_responses_usage(holder), snapshot);
}

bool scan_anthropic_stream_usage(std::string_view line, ParsedUsage& snapshot) {
  const std::optional<json::Document> doc = parse_sse_data_document(line);
  if (!doc) return false;
  const Element value = doc->root();
  classify_into(UsageDialect::anthropic, value, snapshot);
  const std::optional<std::string_view> type = value.get("type").as_string();
  if (!type) return false;
  if (*type == "message_start") {
    const Element usage = value.get("message").get("usage");
    if (!usage) return false;
    // message_start stores read_usage_counter's results directly, so all three counts are set on
    // every start event. The delta branch below uses valid_usage_counter and skips keys it does
    // not carry.
    snapshot.tokens_in = metering::read_usage_counter(usage, "input_tokens");
    snapshot.cache_creation_tokens = metering::read_usage_counter(usage, "cache_creation_input_tokens");
    snapshot.cache_read_tokens = metering::read_usage_counter(usage, "cache_read_input_tokens");
    snapshot.reasoning_included = true;
    return true;
  }
  if (*type == "message_delta") {
    const Element usage = value.get("usage");
    if (!usage) return false;
    snapshot.tokens_out = metering::read_usage_counter(usage, "output_tokens");
    // The delta's input and cache counts are cumulative totals for the
    // message: when present they supersede the start's.
    const std::pair<std::string_view, std::uint64_t ParsedUsage::*> cumulative[] = {
        {"input_tokens", &ParsedUsage::tokens_in},
        {"cache_creation_input_tokens", &ParsedUsage::cache_creation_tokens},
        {"cache_read_input_tokens", &ParsedUsage::cache_read_tokens},
    };
    // For example, if the start gave input 10 and the delta carries input_tokens 25 but no cache
    // keys, tokens_in becomes 25 and both cache counts keep their start values.
    for (const auto& [key, field] : cumulative) {
      if (auto count = metering::valid_usage_counter(usage.get(key))) snapshot.*field = *count;
    }
    snapshot.reasoning_included = true;
    return true;
  }
  return false;
}

bool scan_gemini_stream_usage(std::string_view line, ParsedUsage& snapshot) {
  const std::optional<json::Document> doc = parse_sse_data_document(line);
  if (!doc) return false;
  const Element value = doc->root();
  classify_into(UsageDialect::gemini, value, snapshot);
  return store(metering::parse_gemini_usage(value), snapshot);
}

bool scan_cohere_stream_usage(std::string_view line, ParsedUsage& snapshot) {
  const std::optional<json::Document> doc = parse_sse_data_document(line);
  if (!doc) return false;
  const Element value = doc->root();
  classify_into(UsageDialect::cohere, value, snapshot);
  // The Cohere parser reads only its argument's "usage" (store() drops the
  // parser's observation), so the object holding the usage stands for
  // {"usage": ...}.
  const Element holder = value.get("usage") ? value : value.get("delta");
  if (!holder.get("usage")) return false;
  return store(metering::parse_cohere_usage(holder), snapshot);
}

bool scan_ollama_stream_usage(std::string_view line, ParsedUsage& snapshot) {
  std::string repaired;
  // An Ollama line has no SSE prefix, so it is made lossy-valid UTF-8, trimmed and parsed as one
  // JSON document.
  const auto doc = json::Document::parse_answer(trim_unicode_whitespace(utf8_lossy_view(line, repaired)));
  if (!doc.ok()) return false;
  const Element value = doc->root();
  classify_into(UsageDialect::ollama, value, snapshot);
  return store(metering::parse_ollama_usage(value), snapshot);
}

namespace {
constexpr std::array<StreamUsageScanner, 6> kScanners = {
    scan_chat_stream_usage,   scan_responses_stream_usage, scan_anthropic_stream_usage,
    scan_gemini_stream_usage, scan_cohere_stream_usage,    scan_ollama_stream_usage,
};
}  // namespace

StreamUsageScanner stream_usage_scanner(StreamFamily family) noexcept {
  const auto i = static_cast<std::size_t>(family);
  // Any family value at index 6 or beyond falls back to the Chat Completions scanner.
  return i < kScanners.size() ? kScanners[i] : scan_chat_stream_usage;
}

bool stream_done_sentinel(StreamFamily family) noexcept { return family == StreamFamily::chat_completions; }

}  // namespace korvel::transport
