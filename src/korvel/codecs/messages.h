// Fixed texts of the codecs: refusals, decoder failures and stream errors.
#pragma once

#include <string_view>

namespace korvel::codecs::msg {

// Chat Completions
inline constexpr std::string_view kKimiK3EffortPrefix = "Kimi K3 reasoning_effort must be low, high, or max; got ";
inline constexpr std::string_view kOpenAiNoMessage = "OpenAI response has no choices[0].message";
inline constexpr std::string_view kChatStreamErrorDefault = "OpenAI Chat Completions stream error";

// Ollama element conversions: "tool call " + id + " arguments are not valid JSON: " + reader error.
inline constexpr std::string_view kToolCallPrefix = "tool call ";
inline constexpr std::string_view kToolCallArgumentsNotJson = " arguments are not valid JSON: ";

// Stream frame: prefix + limit in decimal + suffix.
inline constexpr std::string_view kLineLimitPrefix = "upstream stream exceeded ";
inline constexpr std::string_view kLineLimitSuffix = " bytes with no line boundary";

}  // namespace korvel::codecs::msg
