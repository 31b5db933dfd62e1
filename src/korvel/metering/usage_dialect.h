// The response shapes in which providers report token usage. Split out of
// usage.h so that the cache-read classifiers can name a dialect without
// pulling in the parsers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel::metering {

// One byte; the numbers are part of the contract with every caller.
enum class UsageDialect : std::uint8_t {
  chat_completions = 0,  // every provider slug not listed below
  responses = 1,         // "responses", "openai_responses"
  anthropic = 2,         // "anthropic"
  gemini = 3,            // "gemini"
  cohere = 4,            // "cohere"
  ollama = 5,            // "ollama"
  bedrock = 6,           // "bedrock"
};

inline constexpr std::size_t kUsageDialectCount = 7;

}  // namespace korvel::metering
