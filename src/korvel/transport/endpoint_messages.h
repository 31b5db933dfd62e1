// Fixed texts of the family endpoints, the resilience layer and the provider
// factories. Tests compare against these.
#pragma once

#include <string_view>

namespace korvel::transport::msg {

// ---- raw Chat Completions message check ----
inline constexpr std::string_view kMessagesNotArray = "messages must be a JSON array";
inline constexpr std::string_view kMessageNotObject = " must be an object";            // after "messages[i]"
inline constexpr std::string_view kMessageRoleNotString = ".role must be a string";    // after "messages[i]"
inline constexpr std::string_view kToolNeedsCallId = " with role=tool requires tool_call_id";
inline constexpr std::string_view kFunctionNeedsName = " with role=function requires name";
inline constexpr std::string_view kUnsupportedChatRolePrefix = "unsupported Chat Completions message role ";

// ---- Responses endpoint ----
inline constexpr std::string_view kCodexStreamingOnly =
    "ChatGPT Codex Responses is streaming-only; use the typed runtime which aggregates its stream";
inline constexpr std::string_view kResponsesNotObject = "Responses request must be a JSON object";
inline constexpr std::string_view kResponsesInput = "Responses request requires string or array input";

// ---- provider factories ----
inline constexpr std::string_view kUnknownCatalogProviderPrefix = "unknown catalog provider: ";

}  // namespace korvel::transport::msg
