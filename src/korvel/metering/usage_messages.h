// Fixed texts of the usage parsers and the cache-read observation: log
// targets, warning messages and the pieces of reader errors. Tests compare
// against these by exact equality. (The rest of the folder's texts live in
// messages.h.)
#pragma once

#include <string_view>

namespace korvel::metering::msg {

// ---- usage parsers: structured warnings (level WARN) ----
inline constexpr std::string_view kAbsurdCountTarget = "korvel.usage.absurd_count";
inline constexpr std::string_view kAbsurdCount =
    "usage field exceeds the plausible per-call ceiling; clamping to 0";
inline constexpr std::string_view kInconsistentCacheTarget = "korvel.usage.inconsistent_cache";
inline constexpr std::string_view kOpenAiCachedExceedsPrompt =
    "OpenAI usage reports cached_tokens > prompt_tokens; clamping fresh input to 0";
inline constexpr std::string_view kResponsesCachedExceedsInput =
    "Responses usage reports cached_tokens > input_tokens; clamping fresh input to 0";
inline constexpr std::string_view kGeminiCachedExceedsPrompt =
    "Gemini usageMetadata reports cachedContentTokenCount > promptTokenCount; clamping fresh input to 0";

// ---- cache-read observation readers ----
inline constexpr std::string_view kMissingStatus = "missing field `status`";
inline constexpr std::string_view kMissingSource = "missing field `source`";
inline constexpr std::string_view kExpectedObservation = "struct CacheReadObservation";
inline constexpr std::string_view kExpectedEnum = "string or map";
inline constexpr std::string_view kExpectedSingleKeyMap = "map with a single key";
inline constexpr std::string_view kExpectedUnitVariant = "unit variant";

}  // namespace korvel::metering::msg
