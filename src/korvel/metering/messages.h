// Fixed texts of the metering folder: log targets and warnings of the usage
// parsers, what the cache-read readers expected, the Gateway's error
// prefixes, and the key store and snapshot messages. Tests compare against
// these constants.
#pragma once

#include <string_view>

namespace korvel::metering::msg {

// Key store: prefix of every failure once a fault poisoned the store's lock;
// followed by ": " and the lock's own description.
inline constexpr std::string_view kKeyStorePoisoned = "key store poisoned";

// Usage snapshots: an unknown dimension is reported as kUnknownDimension, the
// dimension debug-quoted, then kUnknownDimensionExpected.
inline constexpr std::string_view kUnknownDimension = "unknown usage dimension ";
inline constexpr std::string_view kUnknownDimensionExpected =
    "; expected one of subject, group, provider, model, key, session, total";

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

// ---- cache-read observation readers: what they expected ----
inline constexpr std::string_view kExpectedObservation = "struct CacheReadObservation";
inline constexpr std::string_view kExpectedEnum = "string or map";
inline constexpr std::string_view kExpectedSingleKeyMap = "map with a single key";
inline constexpr std::string_view kExpectedUnitVariant = "unit variant";

// ---- the Gateway's metering road ----
// Followed by the key exactly as given.
inline constexpr std::string_view kUnknownVirtualKey = "unknown virtual key: ";
// Followed by the JSON reader's error with its position.
inline constexpr std::string_view kInvalidResponseJson = "response_json is not valid JSON: ";

// A sink line that could not be appended: the call still succeeds and the
// event stays in memory, but the loss is reported (WARN) with the fields
// "path" and "error".
inline constexpr std::string_view kSinkTarget = "korvel.usage.sink";
inline constexpr std::string_view kSinkAppendFailed = "usage sink append failed; the event's line is missing";

// Budget scope prefixes.
inline constexpr std::string_view kGroupScopePrefix = "group:";
inline constexpr std::string_view kKeyScopePrefix = "vk:";

}  // namespace korvel::metering::msg
