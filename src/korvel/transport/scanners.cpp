#include "korvel/transport/scanners.h"

#include <array>
#include <utility>

#include "korvel/base/strings.h"
#include "korvel/json/reader.h"
#include "korvel/metering/usage_dialect.h"
#include "korvel/transport/linesplit.h"
#include "korvel/transport/select_json.h"

namespace korvel::transport {

using metering::CacheReadObservation;
using metering::ParsedUsage;
using metering::UsageDialect;

void merge_cache_read_observation(std::optional<CacheReadObservation>& stored,
                                  std::optional<CacheReadObservation> candidate) noexcept {
  if (stored && !metering::is_allowed_cache_read_pair(*stored)) stored.reset();
  if (!candidate || !metering::is_allowed_cache_read_pair(*candidate)) return;
  if (candidate->status == metering::CacheReadStatus::absent && stored) return;
  stored = candidate;
}

namespace {

void classify_into(UsageDialect dialect, const json::Value& value, ParsedUsage& snapshot) {
  merge_cache_read_observation(snapshot.cache_read_observation,
                               metering::classify_stream_chunk_cache_read(dialect, value));
}

// Every field of `parsed` but its observation replaces the snapshot's.
bool store(std::optional<ParsedUsage> parsed, ParsedUsage& snapshot) {
  if (!parsed) return false;
  parsed->cache_read_observation = snapshot.cache_read_observation;
  snapshot = std::move(*parsed);
  return true;
}

using Build = JsonSelect::Build;

// The members each family's scanner, classifier and usage parser look at.
constexpr JsonSelect kUsageOnly[] = {{"usage"}};
constexpr JsonSelect kChat[] = {{"choices", Build::nonempty}, {"usage"}};
constexpr JsonSelect kResponses[] = {{"response", Build::members, kUsageOnly}, {"type"}, {"usage"}};
constexpr JsonSelect kAnthropic[] = {{"message", Build::members, kUsageOnly}, {"type"}, {"usage"}};
constexpr JsonSelect kGemini[] = {{"usageMetadata"}};
constexpr JsonSelect kCohere[] = {{"delta", Build::members, kUsageOnly}, {"usage"}};
constexpr JsonSelect kOllama[] = {{"done"}, {"eval_count"}, {"prompt_eval_count"}};

// parse_sse_data_json, building only the selected members.
std::optional<json::Value> sse_data(std::string_view line, std::span<const JsonSelect> select) {
  if (!is_valid_utf8(line)) return std::nullopt;
  std::string_view text = trim_unicode_whitespace(line);
  if (text.size() < 5 || text.substr(0, 5) != "data:") return std::nullopt;
  text = trim_unicode_whitespace(text.substr(5));
  if (text == "[DONE]") return std::nullopt;
  auto value = read_selected_json(text, select);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

bool has_non_null(const json::Value& holder, std::string_view key) {
  const json::Value* v = holder.get(key);
  return v != nullptr && !v->is_null();
}

}  // namespace

bool scan_chat_stream_usage(std::string_view line, ParsedUsage& snapshot) {
  auto value = sse_data(line, kChat);
  if (!value) return false;
  classify_into(UsageDialect::chat_completions, *value, snapshot);
  if (!has_non_null(*value, "usage")) return false;
  return store(metering::parse_openai_chat_usage(*value), snapshot);
}

bool scan_responses_stream_usage(std::string_view line, ParsedUsage& snapshot) {
  auto value = sse_data(line, kResponses);
  if (!value) return false;
  classify_into(UsageDialect::responses, *value, snapshot);
  const json::Value* response = value->get("response");
  const json::Value& holder = response != nullptr ? *response : *value;
  if (!has_non_null(holder, "usage")) return false;
  return store(metering::parse_responses_usage(holder), snapshot);
}

bool scan_anthropic_stream_usage(std::string_view line, ParsedUsage& snapshot) {
  auto value = sse_data(line, kAnthropic);
  if (!value) return false;
  classify_into(UsageDialect::anthropic, *value, snapshot);
  const json::Value* type = value->get("type");
  if (type == nullptr || !type->is_string()) return false;
  if (*type->as_string() == "message_start") {
    const json::Value* message = value->get("message");
    const json::Value* usage = message != nullptr ? message->get("usage") : nullptr;
    if (usage == nullptr) return false;
    snapshot.tokens_in = metering::read_usage_counter(*usage, "input_tokens");
    snapshot.cache_creation_tokens = metering::read_usage_counter(*usage, "cache_creation_input_tokens");
    snapshot.cache_read_tokens = metering::read_usage_counter(*usage, "cache_read_input_tokens");
    snapshot.reasoning_included = true;
    return true;
  }
  if (*type->as_string() == "message_delta") {
    const json::Value* usage = value->get("usage");
    if (usage == nullptr) return false;
    snapshot.tokens_out = metering::read_usage_counter(*usage, "output_tokens");
    // The delta's input and cache counts are cumulative totals for the
    // message: when present they supersede the start's.
    const std::pair<std::string_view, std::uint64_t ParsedUsage::*> cumulative[] = {
        {"input_tokens", &ParsedUsage::tokens_in},
        {"cache_creation_input_tokens", &ParsedUsage::cache_creation_tokens},
        {"cache_read_input_tokens", &ParsedUsage::cache_read_tokens},
    };
    for (const auto& [key, field] : cumulative) {
      if (auto count = metering::valid_usage_counter(usage->get(key))) snapshot.*field = *count;
    }
    snapshot.reasoning_included = true;
    return true;
  }
  return false;
}

bool scan_gemini_stream_usage(std::string_view line, ParsedUsage& snapshot) {
  auto value = sse_data(line, kGemini);
  if (!value) return false;
  classify_into(UsageDialect::gemini, *value, snapshot);
  return store(metering::parse_gemini_usage(*value), snapshot);
}

bool scan_cohere_stream_usage(std::string_view line, ParsedUsage& snapshot) {
  auto value = sse_data(line, kCohere);
  if (!value) return false;
  classify_into(UsageDialect::cohere, *value, snapshot);
  const json::Value* usage = value->get("usage");
  if (usage == nullptr) {
    const json::Value* delta = value->get("delta");
    usage = delta != nullptr ? delta->get("usage") : nullptr;
  }
  if (usage == nullptr) return false;
  const json::Value wrapped(json::Object{{"usage", *usage}});
  return store(metering::parse_cohere_usage(wrapped), snapshot);
}

bool scan_ollama_stream_usage(std::string_view line, ParsedUsage& snapshot) {
  if (!is_valid_utf8(line)) return false;
  auto value = read_selected_json(trim_unicode_whitespace(line), kOllama);
  if (!value.ok()) return false;
  classify_into(UsageDialect::ollama, *value, snapshot);
  return store(metering::parse_ollama_usage(*value), snapshot);
}

namespace {
constexpr std::array<StreamUsageScanner, 6> kScanners = {
    scan_chat_stream_usage,   scan_responses_stream_usage, scan_anthropic_stream_usage,
    scan_gemini_stream_usage, scan_cohere_stream_usage,    scan_ollama_stream_usage,
};
}  // namespace

StreamUsageScanner stream_usage_scanner(StreamFamily family) noexcept {
  const auto i = static_cast<std::size_t>(family);
  return i < kScanners.size() ? kScanners[i] : scan_chat_stream_usage;
}

bool stream_done_sentinel(StreamFamily family) noexcept { return family == StreamFamily::chat_completions; }

}  // namespace korvel::transport
