// Fixed texts of the module's provider surface: the factories,
// the catalogue functions and the provider calls. Tests compare against these.
#pragma once

#include <string_view>

namespace korvel::python::msg {

// ---- catalogue functions ----
inline constexpr std::string_view kUnknownProvider = "unknown provider: ";
inline constexpr std::string_view kSerializeDescriptor = "serialize provider descriptor: ";
inline constexpr std::string_view kSerializeModels = "serialize provider models: ";

// ---- ProviderRuntime factories ----
// "unsupported protocol " + quoted + kUnsupportedProtocolSuffix
inline constexpr std::string_view kUnsupportedProtocolPrefix = "unsupported protocol ";
inline constexpr std::string_view kUnsupportedProtocolSuffix =
    "; expected 'chat_completions', 'responses', or 'chatgpt_responses'";
// "auth_scheme " + quoted + kAuthSchemeOnlyNativeSuffix
inline constexpr std::string_view kAuthSchemePrefix = "auth_scheme ";
inline constexpr std::string_view kAuthSchemeOnlyNativeSuffix =
    " is only valid for the Anthropic or Gemini protocol; other families always authenticate with "
    "'Authorization: Bearer' (auth_scheme=\"bearer\" is accepted there as a no-op)";
inline constexpr std::string_view kUnsupportedAnthropicAuthPrefix = "unsupported Anthropic auth_scheme ";
inline constexpr std::string_view kUnsupportedGeminiAuthPrefix = "unsupported Gemini auth_scheme ";
inline constexpr std::string_view kAuthSchemeExpectedSuffix = "; expected 'api_key' or 'bearer'";
inline constexpr std::string_view kResponsesNeedsBaseUrl = "Responses protocol requires base_url for an unknown provider";
// A timeout no duration can hold: the argument's name follows.
inline constexpr std::string_view kTimeoutTooLarge = "timeout out of range: ";
// A family whose typed backend this build does not carry: the family follows.

// ---- provider calls ----
inline constexpr std::string_view kInvalidRequestJson = "invalid ChatRequestV1 JSON: ";
inline constexpr std::string_view kInvalidRequest = "invalid ChatRequestV1: ";
inline constexpr std::string_view kSerializeResponse = "serialize ChatResponseV1: ";
inline constexpr std::string_view kSerializeStreamEvent = "serialize ChatStreamEventV1: ";

}  // namespace korvel::python::msg
