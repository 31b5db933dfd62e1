// The six family endpoints: one WireEndpoint per provider API family, each
// performing exactly one HTTP exchange per call (redirects the HTTP client
// follows stay inside it). Retries, deadlines and the circuit breaker belong
// to the ResilientEndpoint that wraps every one of them.
//
// A call POSTs a compact JSON body (object members in ascending key order) to
// the base URL without its trailing slashes plus the family's path, with the
// endpoint's configured headers merged with the call's wire headers, the
// family's own headers and its credential. A 2xx buffered answer is parsed as
// JSON and its usage read in the family's dialect; a 2xx streamed answer is
// handed on as an observed byte stream without reading it; any other status
// becomes read_error_response's error. Failures to build or send a request,
// or to read a 2xx body, are Transport errors with the HTTP client's text.
//
// Endpoints are immutable once set up (configured headers and flags are
// installed by the provider factory before the endpoint is shared) and are
// shared read-only by every call of one provider handle; each owns an HTTP
// client with its own connection pool. A call's task refers to its endpoint:
// keep the endpoint alive until the task has finished.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvel/metering/usage_dialect.h"
#include "korvel/runtime/http.h"
#include "korvel/transport/scanners.h"
#include "korvel/transport/wire.h"

namespace korvel::transport {

inline constexpr std::string_view kChatCompletionsPath = "/chat/completions";
inline constexpr std::string_view kResponsesPath = "/responses";
inline constexpr std::string_view kAnthropicMessagesPath = "/v1/messages";
inline constexpr std::string_view kCohereChatPath = "/v2/chat";
inline constexpr std::string_view kOllamaChatPath = "/api/chat";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kAnthropicRequestIdHeader = "anthropic-request-id";

// The HTTP client of a family endpoint: a 10-second connect timeout, or a
// client with default settings when that cannot be built; an error only when
// neither can be built.
http::HttpResult<http::HttpClient> build_endpoint_client();

// What the shared call shape needs to know of a family.
struct FamilyShape {
  std::string_view endpoint_name;
  std::optional<std::string_view> request_id_header;  // after x-request-id, request-id
  metering::UsageDialect dialect;
  StreamFamily stream_family;
};

// Sends one prepared request and reads the answer as a buffered call. With
// a sink the attempt is recorded: begun under the family's endpoint name and
// `model`, its answer's status and request id noted, and finished with the
// outcome (an exhausted ordinal logs one error event and goes unobserved).
Task<ProviderResult<WireResponse>> complete_exchange(const http::HttpClient& client, http::HttpRequest request,
                                                     FamilyShape shape, std::optional<AttemptSink> sink,
                                                     std::string model);
// Sends one prepared request and hands a 2xx body on as the family's
// observed byte stream (which finishes the attempt record, when there is
// one, as the stream ends).
Task<ProviderResult<ByteStream>> stream_exchange(const http::HttpClient& client, http::HttpRequest request,
                                                 FamilyShape shape, std::optional<AttemptSink> sink,
                                                 std::string model);

// ---------------------------------------------------------------------------
// OpenAI Chat Completions and every OpenAI-compatible preset.

class ChatCompletionsEndpoint final : public WireEndpoint {
 public:
  // `request_id_header` and `session_header` are the preset's header names
  // (none for a provider that is no preset).
  ChatCompletionsEndpoint(std::string provider, std::string base_url, std::string api_key, http::HttpClient client,
                          std::optional<std::string_view> request_id_header = std::nullopt,
                          std::optional<std::string_view> session_header = std::nullopt);

  // Installs the configured headers (transport-owned names already removed).
  // Only before the endpoint is shared.
  void set_headers(http::HeaderMap headers) { headers_ = std::move(headers); }

  std::string_view name() const override { return provider_; }
  Task<ProviderResult<WireResponse>> complete(TransportRequest request) const override;
  Task<ProviderResult<ByteStream>> stream(TransportRequest request) const override;

  // The HTTP request of one attempt: checks the messages (nothing is built
  // when they are refused), edits the body for the operation and assembles
  // URL, headers and credential.
  ProviderResult<http::HttpRequest> prepare(TransportRequest& request, bool stream) const;

  const http::HeaderMap& headers() const noexcept { return headers_; }
  std::optional<std::string_view> session_header() const noexcept { return session_header_; }
  std::optional<std::string_view> request_id_header() const noexcept { return request_id_header_; }
  const std::string& base_url() const noexcept { return base_url_; }

 private:
  http::HeaderMap headers_;
  std::string provider_;
  std::string base_url_;
  std::string api_key_;
  http::HttpClient client_;
  std::optional<std::string_view> request_id_header_;
  std::optional<std::string_view> session_header_;
};

// The header map of one Chat Completions attempt: the configured headers
// merged with the call's wire headers, then the preset's session header
// carrying the request's session id (trimmed, control characters as "-"),
// replacing any value of that name. Never fails.
http::HeaderMap chat_request_headers(const ChatCompletionsEndpoint& endpoint, const TransportRequest& request);

// ---------------------------------------------------------------------------
// OpenAI Responses, also the ChatGPT Codex flavour (whose buffered calls are
// refused: the Codex backend completes by streaming).

class ResponsesEndpoint final : public WireEndpoint {
 public:
  ResponsesEndpoint(std::string provider, std::string base_url, std::string bearer_token, http::HttpClient client);

  void set_headers(http::HeaderMap headers) { headers_ = std::move(headers); }
  void set_chatgpt_codex(bool codex) { chatgpt_codex_ = codex; }

  std::string_view name() const override { return provider_; }
  Task<ProviderResult<WireResponse>> complete(TransportRequest request) const override;
  Task<ProviderResult<ByteStream>> stream(TransportRequest request) const override;

  ProviderResult<http::HttpRequest> prepare(TransportRequest& request, bool stream) const;
  bool chatgpt_codex() const noexcept { return chatgpt_codex_; }

 private:
  http::HeaderMap headers_;
  std::string provider_;
  std::string base_url_;
  std::string bearer_token_;
  http::HttpClient client_;
  bool chatgpt_codex_ = false;
};

// A Responses body must be an object whose "input" is a string or an array.
Result<void, ProviderError> check_responses_input(const json::Value& body);

// ---------------------------------------------------------------------------
// Gemini generateContent: the model travels in the path, percent-encoded.

class GeminiEndpoint final : public WireEndpoint {
 public:
  GeminiEndpoint(std::string base_url, std::string api_key, http::HttpClient client);

  void set_headers(http::HeaderMap headers) { headers_ = std::move(headers); }
  void set_bearer(bool bearer) { bearer_ = bearer; }

  std::string_view name() const override { return "gemini"; }
  Task<ProviderResult<WireResponse>> complete(TransportRequest request) const override;
  Task<ProviderResult<ByteStream>> stream(TransportRequest request) const override;

  http::HttpRequest prepare(const TransportRequest& request, bool stream) const;
  bool bearer() const noexcept { return bearer_; }

 private:
  http::HeaderMap headers_;
  std::string base_url_;
  std::string api_key_;
  http::HttpClient client_;
  bool bearer_ = false;
};

// ---------------------------------------------------------------------------
// Anthropic Messages.

class AnthropicEndpoint final : public WireEndpoint {
 public:
  AnthropicEndpoint(std::string base_url, std::string credential, http::HttpClient client);

  void set_headers(http::HeaderMap headers) { headers_ = std::move(headers); }
  void set_use_bearer(bool bearer) { use_bearer_ = bearer; }

  std::string_view name() const override { return "anthropic"; }
  Task<ProviderResult<WireResponse>> complete(TransportRequest request) const override;
  Task<ProviderResult<ByteStream>> stream(TransportRequest request) const override;

  http::HttpRequest prepare(TransportRequest& request, bool stream) const;
  bool use_bearer() const noexcept { return use_bearer_; }
  std::string_view api_version() const noexcept { return kAnthropicVersion; }

 private:
  http::HeaderMap headers_;
  std::string base_url_;
  std::string credential_;
  http::HttpClient client_;
  bool use_bearer_ = false;
};

// ---------------------------------------------------------------------------
// Cohere v2 chat.

class CohereEndpoint final : public WireEndpoint {
 public:
  CohereEndpoint(std::string base_url, std::string credential, http::HttpClient client);

  void set_headers(http::HeaderMap headers) { headers_ = std::move(headers); }

  std::string_view name() const override { return "cohere"; }
  Task<ProviderResult<WireResponse>> complete(TransportRequest request) const override;
  Task<ProviderResult<ByteStream>> stream(TransportRequest request) const override;

  http::HttpRequest prepare(TransportRequest& request, bool stream) const;

 private:
  http::HeaderMap headers_;
  std::string base_url_;
  std::string credential_;
  http::HttpClient client_;
};

// ---------------------------------------------------------------------------
// Ollama chat. An empty credential means none: no authorization is sent.

class OllamaEndpoint final : public WireEndpoint {
 public:
  OllamaEndpoint(std::string base_url, std::string credential, http::HttpClient client);

  void set_headers(http::HeaderMap headers) { headers_ = std::move(headers); }

  std::string_view name() const override { return "ollama"; }
  Task<ProviderResult<WireResponse>> complete(TransportRequest request) const override;
  Task<ProviderResult<ByteStream>> stream(TransportRequest request) const override;

  http::HttpRequest prepare(TransportRequest& request, bool stream) const;
  const std::optional<std::string>& credential() const noexcept { return credential_; }

 private:
  http::HeaderMap headers_;
  std::string base_url_;
  std::optional<std::string> credential_;
  http::HttpClient client_;
};

}  // namespace korvel::transport
