// Fixed texts of the transport folder: display texts of provider errors,
// refusals, stream faults and log events, and the refusals of the family
// endpoints and the provider factories. Tests compare against these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel::transport::msg {

// ---- format_provider_error ----
inline constexpr std::string_view kInvalidRequestPrefix = "invalid request: ";
inline constexpr std::string_view kAuthenticationFailed = "auth failed (401/403)";
inline constexpr std::string_view kRateLimited = "rate limited (429)";
inline constexpr std::string_view kUpstreamStatusPrefix = "upstream status ";
inline constexpr std::string_view kRequestIdPrefix = " [request-id: ";
inline constexpr std::string_view kTransportPrefix = "transport error: ";
inline constexpr std::string_view kCircuitOpen = "circuit open (upstream failing)";
inline constexpr std::string_view kTimedOutPrefix = "timed out after ";

// ---- calls that could not start ----
// The message of a call for which no file descriptor was left for the
// runtime's part of it: its worker's I/O driver or its event loop's
// hand-over. Begins with http::messages::kNoDescriptor, as every message of
// a shortage does.
inline constexpr std::string_view kNoDescriptorForCall = "no file descriptor was left for the call";

// ---- ProviderErrorV1 codes ----
inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";
inline constexpr std::string_view kCodeAuthentication = "authentication_error";
inline constexpr std::string_view kCodeRateLimited = "rate_limited";
inline constexpr std::string_view kCodeUpstream = "upstream_error";
inline constexpr std::string_view kCodeTransport = "transport_error";
inline constexpr std::string_view kCodeCircuitOpen = "circuit_open";
inline constexpr std::string_view kCodeTimeout = "timeout";
// The details key that carries a whole upstream error body.
inline constexpr std::string_view kUpstreamBodyKey = "upstream_body";

// Characters of an upstream body shown in a display text.
inline constexpr std::size_t kUpstreamExcerptChars = 200;

// The default of the qualified buffered operation of a typed backend.
inline constexpr std::string_view kQualifiedUnsupported =
    "qualified buffered usage is unsupported by this typed provider";

// ---- line splitting ----
// A stream decoder's fault when more than kMaxUnterminatedLine bytes arrive
// without a line feed.
inline constexpr std::string_view kStreamLineLimit =
    "upstream stream exceeded 8388608 bytes with no line boundary";

// ---- stream observation ----
// Fault text of a poisoned cache observation lock (an internal fault).
inline constexpr std::string_view kCacheObservationLock = "cache observation lock";

// ---- attempt observation ----
inline constexpr std::string_view kAttemptLogTarget = "korvel_providers::attempt";
inline constexpr std::string_view kAttemptOrdinalExhausted =
    "physical-attempt ordinal exhausted; observation disabled for call";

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

// ---- header maps given as JSON text (parse_headers_json) ----
inline constexpr std::string_view kHeadersNotStringMap = "headers_json must be a string map: ";
inline constexpr std::string_view kInvalidHeaderName = "invalid header name: invalid HTTP header name";
inline constexpr std::string_view kInvalidHeaderValue = "invalid header value: failed to parse header value";
inline constexpr std::string_view kTooManyHeaders = "headers_json must be a string map: more than 32768 headers";

}  // namespace korvel::transport::msg
