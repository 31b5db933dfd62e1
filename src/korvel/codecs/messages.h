// Fixed texts of the codecs: refusals, decoder failures and stream errors.
#pragma once

#include <string_view>

namespace korvel::codecs::msg {

// Chat Completions
inline constexpr std::string_view kKimiK3EffortPrefix = "Kimi K3 reasoning_effort must be low, high, or max; got ";
inline constexpr std::string_view kOpenAiNoMessage = "OpenAI response has no choices[0].message";
inline constexpr std::string_view kChatStreamErrorDefault = "OpenAI Chat Completions stream error";

// OpenAI Responses: encoder refusals.
inline constexpr std::string_view kResponsesStop = "OpenAI Responses does not support the Chat Completions stop field";
inline constexpr std::string_view kResponsesSeed = "OpenAI Responses does not support the Chat Completions seed field";
inline constexpr std::string_view kResponsesFunctionRole =
    "legacy function-role messages cannot be linked losslessly in Responses; use role=tool with tool_call_id";
inline constexpr std::string_view kResponsesInputAudio =
    "input_audio is not represented by the Responses HTTP content-item contract";
inline constexpr std::string_view kResponsesAssistantTextOnly =
    "assistant Responses history currently supports text output only";
inline constexpr std::string_view kCodexInstructionsTextOnly = "ChatGPT Codex instructions support text content only";
inline constexpr std::string_view kCodexInstructionsRequired =
    "ChatGPT Codex Responses requires a non-empty developer or system instruction";
// OpenAI Responses: decoders.
inline constexpr std::string_view kResponsesNoOutput = "OpenAI Responses response has no output array";
inline constexpr std::string_view kConflictingToolArguments = "conflicting completed tool arguments";
inline constexpr std::string_view kResponsesStreamErrorDefault = "OpenAI Responses stream error";
inline constexpr std::string_view kToolDeltaWithoutCall = "tool arguments delta without an open call";
inline constexpr std::string_view kToolDeltaAfterCompletion = "tool arguments delta after completion";
inline constexpr std::string_view kToolDoneWithoutCall = "completed tool arguments without an open call";

// Ollama element conversions: "tool call " + id + " arguments are not valid JSON: " + reader error.
inline constexpr std::string_view kToolCallPrefix = "tool call ";
inline constexpr std::string_view kToolCallArgumentsNotJson = " arguments are not valid JSON: ";

// Stream frame: prefix + limit in decimal + suffix.
inline constexpr std::string_view kLineLimitPrefix = "upstream stream exceeded ";
inline constexpr std::string_view kLineLimitSuffix = " bytes with no line boundary";

}  // namespace korvel::codecs::msg
