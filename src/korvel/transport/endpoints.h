// The family endpoint: one WireEndpoint for every provider API family, told
// apart by one constant row per family (family_row), performing exactly one
// HTTP exchange per call (redirects the HTTP client follows stay inside it). Retries, deadlines and the circuit breaker belong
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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/metering/usage_dialect.h"
#include "korvel/runtime/http.h"
#include "korvel/transport/provider_interfaces.h"
#include "korvel/transport/scanners.h"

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

// ---------------------------------------------------------------------------
// The families.

// The byte that selects the family (its order differs from the contract's
// endpoint families). Any other value is treated as chat_completions.
enum class TransportFamily : std::uint8_t {
  chat_completions = 0,  // and every OpenAI-compatible preset
  responses = 1,         // also the ChatGPT Codex flavour
  anthropic = 2,
  cohere = 3,
  gemini = 4,
  ollama = 5,
};

// How a family's credential travels.
enum class AuthStyle : std::uint8_t {
  bearer_when_set,  // "authorization: Bearer <credential>", none when it is empty
  bearer,           // "authorization: Bearer <credential>", even when empty
  key_header,       // the family's key header, or a bearer token when the endpoint is set to bearer
};

// Where the credential goes among the request's headers (the HTTP client
// sends them in the order they were added).
enum class AuthPlace : std::uint8_t {
  before_headers,  // before the configured and wire headers
  after_headers,   // after them, before the content type
  after_body,      // after the content type the JSON body adds
};

// Everything that tells one family's exchange from another's: one constant
// row per family (family_row).
struct FamilyRow {
  // The name attempts are recorded under; empty: the configured provider name.
  std::string_view endpoint_name{};
  // The path after the base URL; empty: the model's own path (Gemini's
  // "/models/<model>:generateContent", streamed with "?alt=sse").
  std::string_view path{};
  AuthStyle auth = AuthStyle::bearer_when_set;
  AuthPlace auth_place = AuthPlace::after_body;
  std::string_view key_header{};  // with AuthStyle::key_header
  // One header sent first on every request ("anthropic-version"), when named.
  std::string_view fixed_header_name{};
  std::string_view fixed_header_value{};
  // Read after x-request-id, request-id; a preset may name its own instead.
  std::optional<std::string_view> request_id_header{};
  metering::UsageDialect dialect = metering::UsageDialect::chat_completions;
  // Refuses a body before anything is built; none when null.
  Result<void, ProviderError> (*check_body)(const json::Value& body) = nullptr;
  // Sets the body's stream members for the operation; the body goes
  // unchanged when null.
  void (*edit_body)(json::Value& body, bool stream) = nullptr;
};

// The row of `family` (chat_completions for a byte outside the enum).
const FamilyRow& family_row(TransportFamily family) noexcept;

// A Responses body must be an object whose "input" is a string or an array.
Result<void, ProviderError> check_responses_input(const json::Value& body);

// ---------------------------------------------------------------------------
// The endpoint of every family: one HTTP exchange per call as its row says.

class FamilyEndpoint final : public WireEndpoint {
 public:
  // `provider` names the endpoint of a family whose row names none (Chat
  // Completions, Responses); `request_id_header` and `session_header` are a
  // Chat Completions preset's header names (none for a provider that is no
  // preset; a preset's request id header replaces the row's).
  FamilyEndpoint(TransportFamily family, std::string provider, std::string base_url, std::string credential,
                 http::HttpClient client, std::optional<std::string_view> request_id_header = std::nullopt,
                 std::optional<std::string_view> session_header = std::nullopt);

  // Installs the configured headers (transport-owned names already removed).
  // Only before the endpoint is shared, as are the two flags below.
  void set_headers(http::HeaderMap headers) { headers_ = std::move(headers); }
  // Anthropic and Gemini: the credential as a bearer token instead of the
  // family's key header.
  void set_bearer(bool bearer) { bearer_ = bearer; }
  // Responses: the ChatGPT Codex flavour, whose buffered calls are refused
  // (the Codex backend completes by streaming).
  void set_codex(bool codex) { codex_ = codex; }

  std::string_view name() const override { return name_; }
  Task<ProviderResult<WireResponse>> complete(TransportRequest request) const override;
  Task<ProviderResult<ByteStream>> stream(TransportRequest request) const override;

  // The HTTP request of one attempt: checks the body (nothing is built when
  // it is refused), edits it for the operation and assembles URL, headers
  // and credential.
  ProviderResult<http::HttpRequest> prepare(TransportRequest& request, bool stream) const;

  TransportFamily family() const noexcept { return family_; }
  const http::HeaderMap& headers() const noexcept { return headers_; }
  std::optional<std::string_view> session_header() const noexcept { return session_header_; }
  std::optional<std::string_view> request_id_header() const noexcept { return request_id_header_; }
  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& credential() const noexcept { return credential_; }
  bool bearer() const noexcept { return bearer_; }
  bool codex() const noexcept { return codex_; }

 private:
  // The header map of one attempt: the configured headers merged with the
  // call's wire headers, then the preset's session header carrying the
  // request's session id (trimmed, control characters as "-"), replacing
  // any value of that name.
  http::HeaderMap request_headers(const TransportRequest& request) const;
  void add_credential(http::HttpRequest& http) const;
  // Sends one prepared request and reads the answer as a buffered call. With
  // a sink the attempt is recorded: begun under the endpoint's name and
  // `model`, its answer's status and request id noted, and finished with the
  // outcome (an exhausted ordinal logs one error event and goes unobserved).
  Task<ProviderResult<WireResponse>> complete_exchange(http::HttpRequest request, std::optional<AttemptSink> sink,
                                                       std::string model) const;
  // Sends one prepared request and hands a 2xx body on as the family's
  // observed byte stream (which finishes the attempt record, when there is
  // one, as the stream ends).
  Task<ProviderResult<ByteStream>> stream_exchange(http::HttpRequest request, std::optional<AttemptSink> sink,
                                                   std::string model) const;

  const FamilyRow& row_;
  TransportFamily family_;
  std::string name_;
  std::optional<std::string_view> request_id_header_;
  http::HeaderMap headers_;
  std::string base_url_;
  std::string credential_;
  http::HttpClient client_;
  std::optional<std::string_view> session_header_;
  bool bearer_ = false;
  bool codex_ = false;
};

}  // namespace korvel::transport
