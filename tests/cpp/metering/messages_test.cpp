// The metering folder's fixed texts, pinned.
#include "korvel/metering/messages.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvel::metering {
namespace {

// Each fixed text against its literal: changing one is a visible decision,
// not a side effect of editing a constant.
TEST(Messages, EveryConstantHasItsText) {
  // Each row pairs a constant with the literal it must equal. The comparison is on the string_view
  // contents, so the trailing space in the unknown-dimension text, the leading "; " of the
  // expected-dimensions text, and the colons of the scope prefixes all count.
  struct Case {
    std::string_view constant, text;
  } cases[] = {
      {msg::kKeyStorePoisoned, "key store poisoned"},
      {msg::kUnknownDimension, "unknown usage dimension "},
      {msg::kUnknownDimensionExpected, "; expected one of subject, group, provider, model, key, session, total"},
      {msg::kAbsurdCountTarget, "korvel.usage.absurd_count"},
      {msg::kAbsurdCount, "usage field exceeds the plausible per-call ceiling; clamping to 0"},
      {msg::kInconsistentCacheTarget, "korvel.usage.inconsistent_cache"},
      {msg::kOpenAiCachedExceedsPrompt,
       "OpenAI usage reports cached_tokens > prompt_tokens; clamping fresh input to 0"},
      {msg::kResponsesCachedExceedsInput,
       "Responses usage reports cached_tokens > input_tokens; clamping fresh input to 0"},
      {msg::kGeminiCachedExceedsPrompt,
       "Gemini usageMetadata reports cachedContentTokenCount > promptTokenCount; clamping fresh input to 0"},
      {msg::kExpectedObservation, "struct CacheReadObservation"},
      {msg::kExpectedEnum, "string or map"},
      {msg::kExpectedSingleKeyMap, "map with a single key"},
      {msg::kExpectedUnitVariant, "unit variant"},
      {msg::kUnknownVirtualKey, "unknown virtual key: "},
      {msg::kInvalidResponseJson, "response_json is not valid JSON: "},
      {msg::kSinkTarget, "korvel.usage.sink"},
      {msg::kSinkAppendFailed, "usage sink append failed; the event's line is missing"},
      {msg::kGroupScopePrefix, "group:"},
      {msg::kKeyScopePrefix, "vk:"},
  };
  // Streaming the expected text labels the failing row, so a mismatch names which constant drifted
  // even when several rows fail in one run.
  for (const auto& c : cases) EXPECT_EQ(c.constant, c.text) << c.text;
}

}  // namespace
}  // namespace korvel::metering
