// Fixed texts of the codecs: refusals, decoder failures and stream errors.
#pragma once

#include <string_view>

namespace korvel::codecs::msg {

// Chat Completions
inline constexpr std::string_view kKimiK3EffortPrefix = "Kimi K3 reasoning_effort must be low, high, or max; got ";
// Each text here is a std::string_view over a literal with static storage; a caller that needs an
// owning string copies it, as decode_ollama_response does with std::string(msg::kOllamaNoMessage).
inline constexpr std::string_view kOpenAiNoMessage = "OpenAI response has no choices[0].message";
inline constexpr std::string_view kChatStreamErrorDefault = "OpenAI Chat Completions stream error";

// OpenAI Responses: encoder refusals.
inline constexpr std::string_view kResponsesStop = "OpenAI Responses does not support the Chat Completions stop field";
inline constexpr std::string_view kResponsesSeed = "OpenAI Responses does not support the Chat Completions seed field";
// Besides refusing, the text points the caller at role=tool with tool_call_id.
inline constexpr std::string_view kResponsesFunctionRole =
    "legacy function-role messages cannot be linked losslessly in Responses; use role=tool with tool_call_id";
// Unlike most texts here, it names no family; it names the content-item contract instead.
inline constexpr std::string_view kResponsesInputAudio =
    "input_audio is not represented by the Responses HTTP content-item contract";
inline constexpr std::string_view kResponsesAssistantTextOnly =
    "assistant Responses history currently supports text output only";
inline constexpr std::string_view kCodexInstructionsTextOnly = "ChatGPT Codex instructions support text content only";
// Covers both an empty instruction and a missing one, since the text asks for a non-empty
// developer or system instruction.
inline constexpr std::string_view kCodexInstructionsRequired =
    "ChatGPT Codex Responses requires a non-empty developer or system instruction";
// OpenAI Responses: decoders.
inline constexpr std::string_view kResponsesNoOutput = "OpenAI Responses response has no output array";
inline constexpr std::string_view kConflictingToolArguments = "conflicting completed tool arguments";
inline constexpr std::string_view kResponsesStreamErrorDefault = "OpenAI Responses stream error";
// With the next two texts, this names one of three tool-argument events that arrive with no
// matching open call: a delta before any call, a delta after completion, and a completion before
// any call.
inline constexpr std::string_view kToolDeltaWithoutCall = "tool arguments delta without an open call";
inline constexpr std::string_view kToolDeltaAfterCompletion = "tool arguments delta after completion";
inline constexpr std::string_view kToolDoneWithoutCall = "completed tool arguments without an open call";

// Ollama element conversions: "tool call " + id + " arguments are not valid JSON: " + reader error.
inline constexpr std::string_view kToolCallPrefix = "tool call ";
// Starts and ends with a space, so joining kToolCallPrefix, an id such as c1, this text and the
// reader's error reads "tool call c1 arguments are not valid JSON: " followed by that error.
inline constexpr std::string_view kToolCallArgumentsNotJson = " arguments are not valid JSON: ";

// Gemini: "Gemini tool result references unknown tool call id " + the id.
inline constexpr std::string_view kGeminiInvalidDataUrl = "invalid base64 image data URL";
inline constexpr std::string_view kGeminiFileNeedsId = "Gemini file content requires file_id/file URI";
// Ends with a space so the unknown id can be appended directly.
inline constexpr std::string_view kGeminiUnknownToolCallIdPrefix = "Gemini tool result references unknown tool call id ";
inline constexpr std::string_view kGeminiFunctionRole = "Gemini does not support legacy function-role messages; use tool";
inline constexpr std::string_view kGeminiNoCandidate = "Gemini response has no candidate";
inline constexpr std::string_view kGeminiNoParts = "Gemini candidate has no parts";
inline constexpr std::string_view kGeminiStreamErrorDefault = "Gemini stream error";

// Cohere v2
inline constexpr std::string_view kCohereFunctionRole = "Cohere v2 does not support legacy function-role messages; use tool";
inline constexpr std::string_view kCohereAudioFile = "Cohere codec does not support audio/file parts";
inline constexpr std::string_view kCohereNoMessage = "Cohere response has no message";
inline constexpr std::string_view kCohereStreamErrorDefault = "Cohere stream error";

// Stream frame: prefix + limit in decimal + suffix.
inline constexpr std::string_view kLineLimitPrefix = "upstream stream exceeded ";
// With a limit of 65536 the joined text reads "upstream stream exceeded 65536 bytes with no line
// boundary"; the leading space here and the trailing one in the prefix keep the number apart.
inline constexpr std::string_view kLineLimitSuffix = " bytes with no line boundary";

// Anthropic Messages
inline constexpr std::string_view kAnthropicFunctionRole =
    "Anthropic Messages does not support legacy function-role results; use tool";
inline constexpr std::string_view kAnthropicAudioFile = "Anthropic codec does not support audio/file content parts yet";
// Same text as kGeminiInvalidDataUrl, so both families report a bad base64 image URL alike.
inline constexpr std::string_view kInvalidBase64DataUrl = "invalid base64 image data URL";
inline constexpr std::string_view kAnthropicSystemTextOnly =
    "Anthropic system/developer messages support text parts only";
inline constexpr std::string_view kAnthropicMaxTokens = "Anthropic requires max_output_tokens";
inline constexpr std::string_view kAnthropicNoContent = "Anthropic response has no content array";
inline constexpr std::string_view kAnthropicStreamErrorDefault = "Anthropic stream error";

// Ollama
inline constexpr std::string_view kOllamaFunctionRole =
    "Ollama does not support legacy function-role messages; use tool";
// ollama_content_parts returns this through refuse() for any part that is neither text nor an
// image URL, which ends encoding of the whole request.
inline constexpr std::string_view kOllamaAudioFile = "Ollama codec does not support audio/file content parts";
// decode_ollama_response sends this as a Transport error, not a refusal, when a buffered body's
// "message" member is not an object.
inline constexpr std::string_view kOllamaNoMessage = "Ollama response has no message";
inline constexpr std::string_view kOllamaStreamErrorDefault = "Ollama stream error";

}  // namespace korvel::codecs::msg
