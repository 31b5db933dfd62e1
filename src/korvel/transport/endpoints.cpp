#include "korvel/transport/endpoints.h"

#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "korvel/json/reader.h"
#include "korvel/json/writer.h"
#include "korvel/transport/attempt.h"
#include "korvel/transport/body_edits.h"
#include "korvel/transport/chat_messages.h"
#include "korvel/transport/error_response.h"
#include "korvel/transport/headers.h"
#include "korvel/transport/messages.h"
#include "korvel/transport/url.h"
#include "korvel/transport/usage_observer.h"

namespace korvel::transport {

namespace {

bool is_success(std::uint16_t status) noexcept { return status >= 200 && status <= 299; }

constexpr FamilyShape kAnthropicShape{"anthropic", kAnthropicRequestIdHeader, metering::UsageDialect::anthropic,
                                      StreamFamily::anthropic};
constexpr FamilyShape kCohereShape{"cohere", std::nullopt, metering::UsageDialect::cohere, StreamFamily::cohere};
constexpr FamilyShape kOllamaShape{"ollama", std::nullopt, metering::UsageDialect::ollama, StreamFamily::ollama};
constexpr FamilyShape kGeminiShape{"gemini", std::nullopt, metering::UsageDialect::gemini, StreamFamily::gemini};

}  // namespace

http::HttpResult<http::HttpClient> build_endpoint_client() {
  auto client = http::HttpClient::build(http::ClientOptions{.connect_timeout = std::chrono::seconds(10)});
  if (client.ok()) return client;
  return http::HttpClient::build();
}

namespace {

// Whether the call is being abandoned (a deadline or the caller dropped
// it): its tracker is then finished by its release, which tells a deadline
// from a cancellation, not by the cancelled exchange's error.
bool abandoned(const asio::cancellation_state& state) noexcept {
  return state.cancelled() != asio::cancellation_type::none;
}

// Begins the attempt record when the call carries a sink; on an exhausted
// ordinal logs the one error event and goes on unobserved.
std::optional<AttemptTracker> open_tracker(const std::optional<AttemptSink>& sink, std::string_view endpoint_name,
                                           std::string_view model, std::shared_ptr<AttemptResponseSlot>& slot) {
  if (!sink) return std::nullopt;
  auto tracker = begin_attempt(*sink, endpoint_name, model);
  if (!tracker) {
    log_attempt_ordinal_exhausted();
    return std::nullopt;
  }
  slot = std::make_shared<AttemptResponseSlot>();
  tracker->set_response_slot(slot);
  return tracker;
}

// One buffered HTTP exchange. `had_usage` tells whether the body carried
// usage in the family's dialect.
Task<ProviderResult<WireResponse>> complete_attempt(const http::HttpClient& client, http::HttpRequest request,
                                                    FamilyShape shape, AttemptResponseSlot* slot, bool& had_usage) {
  auto sent = co_await client.send(std::move(request));
  if (!sent.ok()) co_return fail(ProviderError::transport(sent.error().message()));
  http::HttpResponse response = std::move(sent).value();
  const std::uint16_t status = response.status();
  if (slot != nullptr) record_attempt_response(*slot, status, response.headers(), shape.request_id_header);
  if (!is_success(status)) co_return fail(co_await read_error_response(std::move(response), shape.request_id_header));
  auto bytes = co_await response.bytes();
  if (!bytes.ok()) co_return fail(ProviderError::transport(bytes.error().message()));
  auto body = json::Document::adopt_answer(std::move(bytes).value());
  if (!body.ok()) co_return fail(ProviderError::transport(std::string(http::messages::kDecode)));
  WireResponse out;
  metering::DialectUsage found = metering::parse_usage_for_dialect(shape.dialect, body->root());
  had_usage = found.usage.has_value();
  if (found.usage) out.usage = std::move(*found.usage);
  out.usage.cache_read_observation = found.observation;
  out.body = std::move(body).value();
  out.attempts = 1;
  out.http_status = status;
  co_return out;
}

Task<ProviderResult<ByteStream>> stream_attempt(const http::HttpClient& client, http::HttpRequest request,
                                                FamilyShape shape, AttemptResponseSlot* slot) {
  auto sent = co_await client.send(std::move(request));
  if (!sent.ok()) co_return fail(ProviderError::transport(sent.error().message()));
  http::HttpResponse response = std::move(sent).value();
  if (slot != nullptr) record_attempt_response(*slot, response.status(), response.headers(), shape.request_id_header);
  if (!is_success(response.status())) {
    co_return fail(co_await read_error_response(std::move(response), shape.request_id_header));
  }
  co_return observe_usage(body_source(response.into_stream()), shape.stream_family);
}

}  // namespace

Task<ProviderResult<WireResponse>> complete_exchange(const http::HttpClient& client, http::HttpRequest request,
                                                     FamilyShape shape, std::optional<AttemptSink> sink,
                                                     std::string model) {
  std::shared_ptr<AttemptResponseSlot> slot;
  std::optional<AttemptTracker> tracker = open_tracker(sink, shape.endpoint_name, model, slot);
  bool had_usage = false;
  auto result = co_await complete_attempt(client, std::move(request), shape, slot.get(), had_usage);
  if (tracker && abandoned(co_await asio::this_coro::cancellation_state)) co_return result;
  if (tracker) {
    if (result.ok()) {
      finish_attempt_success(*tracker, had_usage ? std::optional(result.value().usage) : std::nullopt);
    } else {
      finish_attempt_with_error(*tracker, result.error());
    }
  }
  co_return result;
}

Task<ProviderResult<ByteStream>> stream_exchange(const http::HttpClient& client, http::HttpRequest request,
                                                 FamilyShape shape, std::optional<AttemptSink> sink,
                                                 std::string model) {
  std::shared_ptr<AttemptResponseSlot> slot;
  std::optional<AttemptTracker> tracker = open_tracker(sink, shape.endpoint_name, model, slot);
  auto result = co_await stream_attempt(client, std::move(request), shape, slot.get());
  if (!tracker || abandoned(co_await asio::this_coro::cancellation_state)) co_return result;
  if (!result.ok()) {
    finish_attempt_with_error(*tracker, result.error());
    co_return result;
  }
  co_return ByteStream(std::make_unique<ObservedAttemptStream>(std::move(*tracker), std::move(result).value()));
}

// ---------------------------------------------------------------------------
// Chat Completions

ChatCompletionsEndpoint::ChatCompletionsEndpoint(std::string provider, std::string base_url, std::string api_key,
                                                 http::HttpClient client,
                                                 std::optional<std::string_view> request_id_header,
                                                 std::optional<std::string_view> session_header)
    : provider_(std::move(provider)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      client_(std::move(client)),
      request_id_header_(request_id_header),
      session_header_(session_header) {}

http::HeaderMap chat_request_headers(const ChatCompletionsEndpoint& endpoint, const TransportRequest& request) {
  http::HeaderMap map = merge_wire_headers(endpoint.headers(), request.wire_headers);
  apply_session_header(map, endpoint.session_header(), request.session_id);
  return map;
}

ProviderResult<http::HttpRequest> ChatCompletionsEndpoint::prepare(TransportRequest& request, bool stream) const {
  KORVEL_TRY(validate_chat_messages_json(request.body));
  http::HeaderMap headers = chat_request_headers(*this, request);
  if (stream) {
    set_chat_stream_members(request.body);
  } else {
    set_stream_member(request.body, false);
  }
  http::HttpRequest http("POST", endpoint_url(base_url_, kChatCompletionsPath));
  http.headers(headers);
  if (!api_key_.empty()) http.bearer_auth(api_key_);
  http.json(json::to_json(request.body));
  return http;
}

Task<ProviderResult<WireResponse>> ChatCompletionsEndpoint::complete(TransportRequest request) const {
  auto prepared = prepare(request, false);
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  const FamilyShape shape{provider_, request_id_header_, metering::UsageDialect::chat_completions,
                          StreamFamily::chat_completions};
  co_return co_await complete_exchange(client_, std::move(prepared).value(), shape, std::move(request.attempt_sink),
                                     std::move(request.model));
}

Task<ProviderResult<ByteStream>> ChatCompletionsEndpoint::stream(TransportRequest request) const {
  auto prepared = prepare(request, true);
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  const FamilyShape shape{provider_, request_id_header_, metering::UsageDialect::chat_completions,
                          StreamFamily::chat_completions};
  co_return co_await stream_exchange(client_, std::move(prepared).value(), shape, std::move(request.attempt_sink),
                                     std::move(request.model));
}

// ---------------------------------------------------------------------------
// Responses

Result<void, ProviderError> check_responses_input(const json::Value& body) {
  const json::Object* object = body.as_object();
  if (object == nullptr) return fail(ProviderError::invalid_request(std::string(msg::kResponsesNotObject)));
  const json::Value* input = object->find("input");
  if (input == nullptr || !(input->is_string() || input->is_array())) {
    return fail(ProviderError::invalid_request(std::string(msg::kResponsesInput)));
  }
  return {};
}

ResponsesEndpoint::ResponsesEndpoint(std::string provider, std::string base_url, std::string bearer_token,
                                     http::HttpClient client)
    : provider_(std::move(provider)),
      base_url_(std::move(base_url)),
      bearer_token_(std::move(bearer_token)),
      client_(std::move(client)) {}

ProviderResult<http::HttpRequest> ResponsesEndpoint::prepare(TransportRequest& request, bool stream) const {
  KORVEL_TRY(check_responses_input(request.body));
  set_stream_member(request.body, stream);
  http::HttpRequest http("POST", endpoint_url(base_url_, kResponsesPath));
  http.headers(merge_wire_headers(headers_, request.wire_headers));
  if (!bearer_token_.empty()) http.bearer_auth(bearer_token_);
  http.json(json::to_json(request.body));
  return http;
}

Task<ProviderResult<WireResponse>> ResponsesEndpoint::complete(TransportRequest request) const {
  if (chatgpt_codex_) co_return fail(ProviderError::invalid_request(std::string(msg::kCodexStreamingOnly)));
  auto prepared = prepare(request, false);
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  const FamilyShape shape{provider_, std::nullopt, metering::UsageDialect::responses, StreamFamily::responses};
  co_return co_await complete_exchange(client_, std::move(prepared).value(), shape, std::move(request.attempt_sink),
                                     std::move(request.model));
}

Task<ProviderResult<ByteStream>> ResponsesEndpoint::stream(TransportRequest request) const {
  auto prepared = prepare(request, true);
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  const FamilyShape shape{provider_, std::nullopt, metering::UsageDialect::responses, StreamFamily::responses};
  co_return co_await stream_exchange(client_, std::move(prepared).value(), shape, std::move(request.attempt_sink),
                                     std::move(request.model));
}

// ---------------------------------------------------------------------------
// Gemini

GeminiEndpoint::GeminiEndpoint(std::string base_url, std::string api_key, http::HttpClient client)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), client_(std::move(client)) {}

http::HttpRequest GeminiEndpoint::prepare(const TransportRequest& request, bool stream) const {
  std::string path = "/models/" + encode_gemini_model(request.model);
  path += stream ? ":streamGenerateContent" : ":generateContent";
  http::HttpRequest http("POST", endpoint_url(base_url_, path, stream ? "alt=sse" : ""));
  http.headers(merge_wire_headers(headers_, request.wire_headers));
  http.json(json::to_json(request.body));
  if (bearer_) {
    http.bearer_auth(api_key_);
  } else {
    http.header("x-goog-api-key", api_key_);
  }
  return http;
}

Task<ProviderResult<WireResponse>> GeminiEndpoint::complete(TransportRequest request) const {
  http::HttpRequest http = prepare(request, false);
  co_return co_await complete_exchange(client_, std::move(http), kGeminiShape, std::move(request.attempt_sink),
                                     std::move(request.model));
}

Task<ProviderResult<ByteStream>> GeminiEndpoint::stream(TransportRequest request) const {
  http::HttpRequest http = prepare(request, true);
  co_return co_await stream_exchange(client_, std::move(http), kGeminiShape, std::move(request.attempt_sink),
                                     std::move(request.model));
}

// ---------------------------------------------------------------------------
// Anthropic

AnthropicEndpoint::AnthropicEndpoint(std::string base_url, std::string credential, http::HttpClient client)
    : base_url_(std::move(base_url)), credential_(std::move(credential)), client_(std::move(client)) {}

http::HttpRequest AnthropicEndpoint::prepare(TransportRequest& request, bool stream) const {
  set_stream_member(request.body, stream);
  http::HttpRequest http("POST", endpoint_url(base_url_, kAnthropicMessagesPath));
  http.header("anthropic-version", kAnthropicVersion);
  http.headers(merge_wire_headers(headers_, request.wire_headers));
  http.json(json::to_json(request.body));
  if (use_bearer_) {
    http.bearer_auth(credential_);
  } else {
    http.header("x-api-key", credential_);
  }
  return http;
}

Task<ProviderResult<WireResponse>> AnthropicEndpoint::complete(TransportRequest request) const {
  http::HttpRequest http = prepare(request, false);
  co_return co_await complete_exchange(client_, std::move(http), kAnthropicShape, std::move(request.attempt_sink),
                                     std::move(request.model));
}

Task<ProviderResult<ByteStream>> AnthropicEndpoint::stream(TransportRequest request) const {
  http::HttpRequest http = prepare(request, true);
  co_return co_await stream_exchange(client_, std::move(http), kAnthropicShape, std::move(request.attempt_sink),
                                     std::move(request.model));
}

// ---------------------------------------------------------------------------
// Cohere

CohereEndpoint::CohereEndpoint(std::string base_url, std::string credential, http::HttpClient client)
    : base_url_(std::move(base_url)), credential_(std::move(credential)), client_(std::move(client)) {}

http::HttpRequest CohereEndpoint::prepare(TransportRequest& request, bool stream) const {
  set_stream_member(request.body, stream);
  http::HttpRequest http("POST", endpoint_url(base_url_, kCohereChatPath));
  http.bearer_auth(credential_);
  http.headers(merge_wire_headers(headers_, request.wire_headers));
  http.json(json::to_json(request.body));
  return http;
}

Task<ProviderResult<WireResponse>> CohereEndpoint::complete(TransportRequest request) const {
  http::HttpRequest http = prepare(request, false);
  co_return co_await complete_exchange(client_, std::move(http), kCohereShape, std::move(request.attempt_sink),
                                     std::move(request.model));
}

Task<ProviderResult<ByteStream>> CohereEndpoint::stream(TransportRequest request) const {
  http::HttpRequest http = prepare(request, true);
  co_return co_await stream_exchange(client_, std::move(http), kCohereShape, std::move(request.attempt_sink),
                                     std::move(request.model));
}

// ---------------------------------------------------------------------------
// Ollama

OllamaEndpoint::OllamaEndpoint(std::string base_url, std::string credential, http::HttpClient client)
    : base_url_(std::move(base_url)), client_(std::move(client)) {
  if (!credential.empty()) credential_ = std::move(credential);
}

http::HttpRequest OllamaEndpoint::prepare(TransportRequest& request, bool stream) const {
  set_stream_member(request.body, stream);
  http::HttpRequest http("POST", endpoint_url(base_url_, kOllamaChatPath));
  http.headers(merge_wire_headers(headers_, request.wire_headers));
  http.json(json::to_json(request.body));
  if (credential_) http.bearer_auth(*credential_);
  return http;
}

Task<ProviderResult<WireResponse>> OllamaEndpoint::complete(TransportRequest request) const {
  http::HttpRequest http = prepare(request, false);
  co_return co_await complete_exchange(client_, std::move(http), kOllamaShape, std::move(request.attempt_sink),
                                     std::move(request.model));
}

Task<ProviderResult<ByteStream>> OllamaEndpoint::stream(TransportRequest request) const {
  http::HttpRequest http = prepare(request, true);
  co_return co_await stream_exchange(client_, std::move(http), kOllamaShape, std::move(request.attempt_sink),
                                     std::move(request.model));
}

}  // namespace korvel::transport
