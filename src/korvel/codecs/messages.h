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

// Gemini: "Gemini tool result references unknown tool call id " + the id.
inline constexpr std::string_view kGeminiInvalidDataUrl = "invalid base64 image data URL";
inline constexpr std::string_view kGeminiFileNeedsId = "Gemini file content requires file_id/file URI";
inline constexpr std::string_view kGeminiUnknownToolCallIdPrefix = "Gemini tool result references unknown tool call id ";
inline constexpr std::string_view kGeminiFunctionRole = "Gemini does not support legacy function-role messages; use tool";
inline constexpr std::string_view kGeminiNoCandidate = "Gemini response has no candidate";
inline constexpr std::string_view kGeminiNoParts = "Gemini candidate has no parts";
inline constexpr std::string_view kGeminiStreamErrorDefault = "Gemini stream error";

// Cohere v2
inline constexpr std::string_view kCohereFunctionRole = "Cohere v2 does not support legacy function-role messages; use tool";
inline constexpr std::string_view kCohereAudioFile = "Cohere codec does not support audio/file parts";
inline constexpr std::string_view kCohereNoMessage = "Cohere response has no message";

// Stream frame: prefix + limit in decimal + suffix.
inline constexpr std::string_view kLineLimitPrefix = "upstream stream exceeded ";
inline constexpr std::string_view kLineLimitSuffix = " bytes with no line boundary";

// Anthropic Messages
inline constexpr std::string_view kAnthropicFunctionRole =
    "Anthropic Messages does not support legacy function-role results; use tool";
inline constexpr std::string_view kAnthropicAudioFile = "Anthropic codec does not support audio/file content parts yet";
inline constexpr std::string_view kInvalidBase64DataUrl = "invalid base64 image data URL";
inline constexpr std::string_view kAnthropicSystemTextOnly =
    "Anthropic system/developer messages support text parts only";
inline constexpr std::string_view kAnthropicMaxTokens = "Anthropic requires max_output_tokens";
inline constexpr std::string_view kAnthropicNoContent = "Anthropic response has no content array";
inline constexpr std::string_view kAnthropicStreamErrorDefault = "Anthropic stream error";

// Ollama
inline constexpr std::string_view kOllamaFunctionRole =
    "Ollama does not support legacy function-role messages; use tool";
inline constexpr std::string_view kOllamaAudioFile = "Ollama codec does not support audio/file content parts";
inline constexpr std::string_view kOllamaNoMessage = "Ollama response has no message";
inline constexpr std::string_view kOllamaStreamErrorDefault = "Ollama stream error";

}  // namespace korvel::codecs::msg
