/*
 * Sends a provider family's request over HTTP, either buffered or streamed. A FamilyRow table
 * indexed by TransportFamily gives each family its path, auth style and placement, fixed header,
 * request-id header, usage dialect and optional body check and edit. prepare applies the row to
 * build the HttpRequest; complete and stream then hand it to complete_exchange or stream_exchange,
 * which run one exchange and, when the request carries an attempt sink, record it through an
 * AttemptTracker. Buffered bodies are parsed into a WireResponse with usage for the dialect.
 * Streamed bodies are wrapped for usage observation and, when tracked, in an ObservedAttemptStream
 * that takes over the tracker.
 */
#include "korvel/transport/endpoints.h"

#include <array>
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

// First tries a client with a 10-second connect timeout. If that build fails, the result of a
// default-options build is returned instead, error included.
http::HttpResult<http::HttpClient> build_endpoint_client() {
  auto client = http::HttpClient::build(http::ClientOptions{.connect_timeout = std::chrono::seconds(10)});
  if (client.ok()) return client;
  return http::HttpClient::build();
}

namespace {

// Only 2xx counts as success; any other status, 3xx included, is read as an error response.
bool is_success(std::uint16_t status) noexcept { return status >= 200 && status <= 299; }

// Whether the call is being abandoned (a deadline or the caller dropped
// it): its tracker is then finished by its release, which tells a deadline
// from a cancellation, not by the cancelled exchange's error.
bool abandoned(const asio::cancellation_state& state) noexcept {
  // Any cancellation type other than none counts as abandoned.
  return state.cancelled() != asio::cancellation_type::none;
}

// Begins the attempt record when the call carries a sink; on an exhausted
// ordinal logs the one error event and goes on unobserved.
std::optional<AttemptTracker> open_tracker(const std::optional<AttemptSink>& sink, std::string_view endpoint_name,
                                           std::string_view model, std::shared_ptr<AttemptResponseSlot>& slot) {
  // Without a sink, slot stays null, so the exchange records no response data.
  if (!sink) return std::nullopt;
  auto tracker = begin_attempt(*sink, endpoint_name, model);
  if (!tracker) {
    log_attempt_ordinal_exhausted();
    return std::nullopt;
  }
  // The slot is shared: the exchange writes status and headers into it, and the tracker holds it
  // for its report.
  slot = std::make_shared<AttemptResponseSlot>();
  tracker->set_response_slot(slot);
  return tracker;
}

// The error of a request that could not be sent.
ProviderError send_failure(const http::HttpError& error) {
  // Running out of descriptors is kept apart from other send failures as its own error kind.
  return error.is_out_of_descriptors() ? ProviderError::out_of_descriptors(error.message())
                                       : ProviderError::transport(error.message());
}

// The WireResponse of a 2xx body read in full (Transport when the read
// failed or the body is no JSON). `had_usage` tells whether the body carried
// usage in the family's dialect.
ProviderResult<WireResponse> parse_answer(http::HttpResult<std::string> bytes, std::uint16_t status,
                                          metering::UsageDialect dialect, bool& had_usage) {
  if (!bytes.ok()) return fail(ProviderError::transport(bytes.error().message()));
  auto body = json::Document::adopt_answer(std::move(bytes).value());
  // A 2xx body that is not JSON becomes a Transport error with the decode text, not a success.
  if (!body.ok()) return fail(ProviderError::transport(std::string(http::messages::kDecode)));
  WireResponse out;
  metering::DialectUsage found = metering::parse_usage_for_dialect(dialect, body->root());
  had_usage = found.usage.has_value();
  if (found.usage) out.usage = std::move(*found.usage);
  // The cache-read observation is stored even when no usage was found; had_usage lets the caller
  // tell that case from a real usage.
  out.usage.cache_read_observation = found.observation;
  out.body = std::move(body).value();
  // Each call of this function is one exchange, hence one attempt.
  out.attempts = 1;
  out.http_status = status;
  return out;
}

// One buffered HTTP exchange. `request` belongs to the caller, which awaits
// the task at once. The tasks of the awaited steps are made in statements of
// their own so that no argument of theirs is kept in this frame.
Task<ProviderResult<WireResponse>> complete_attempt(const http::HttpClient& client, http::HttpRequest& request,
                                                    std::optional<std::string_view> request_id_header,
                                                    metering::UsageDialect dialect, AttemptResponseSlot* slot,
                                                    bool& had_usage) {
  // The request is moved out of the caller's object, which is left moved-from after this line.
  Task<http::HttpResult<http::HttpResponse>> sending = client.send(std::move(request));
  http::HttpResult<http::HttpResponse> sent = co_await std::move(sending);
  if (!sent.ok()) co_return fail(send_failure(sent.error()));
  http::HttpResponse& response = sent.value();
  const std::uint16_t status = response.status();
  // The response is recorded before the status check, so error responses also leave their status
  // and headers in the slot.
  if (slot != nullptr) record_attempt_response(*slot, status, response.headers(), request_id_header);
  if (!is_success(status)) {
    Task<ProviderError> reading = read_error_response(std::move(response), request_id_header);
    ProviderError error = co_await std::move(reading);
    co_return fail(std::move(error));
  }
  Task<http::HttpResult<std::string>> reading = response.bytes();
  http::HttpResult<std::string> bytes = co_await std::move(reading);
  co_return parse_answer(std::move(bytes), status, dialect, had_usage);
}

// One streamed HTTP exchange, as complete_attempt: `request` belongs to the
// awaiting caller.
Task<ProviderResult<ByteStream>> stream_attempt(const http::HttpClient& client, http::HttpRequest& request,
                                                std::optional<std::string_view> request_id_header,
                                                metering::UsageDialect dialect, AttemptResponseSlot* slot) {
  Task<http::HttpResult<http::HttpResponse>> sending = client.send(std::move(request));
  http::HttpResult<http::HttpResponse> sent = co_await std::move(sending);
  if (!sent.ok()) co_return fail(send_failure(sent.error()));
  http::HttpResponse& response = sent.value();
  if (slot != nullptr) record_attempt_response(*slot, response.status(), response.headers(), request_id_header);
  if (!is_success(response.status())) {
    Task<ProviderError> reading = read_error_response(std::move(response), request_id_header);
    ProviderError error = co_await std::move(reading);
    co_return fail(std::move(error));
  }
  // The 2xx body becomes a byte stream whose chunks are watched for usage in the family's dialect.
  co_return observe_usage(body_source(response.into_stream()), dialect);
}

}  // namespace

Task<ProviderResult<WireResponse>> FamilyEndpoint::complete_exchange(http::HttpRequest request,
                                                                     std::optional<AttemptSink> sink,
                                                                     std::string model) const {
  std::shared_ptr<AttemptResponseSlot> slot;
  std::optional<AttemptTracker> tracker = open_tracker(sink, name_, model, slot);
  // Set only on the 2xx parse path; it stays false for send failures and error responses.
  bool had_usage = false;
  Task<ProviderResult<WireResponse>> exchange =
      complete_attempt(client_, request, request_id_header_, row_.dialect, slot.get(), had_usage);
  ProviderResult<WireResponse> result = co_await std::move(exchange);
  // Checked only when tracked, since an untracked call returns the same result either way. An
  // abandoned tracked call returns without finishing the tracker here.
  if (tracker && abandoned(co_await asio::this_coro::cancellation_state)) co_return result;
  if (tracker) {
    if (result.ok()) {
      // A success without usage in the body passes nullopt rather than the default usage kept in
      // the WireResponse.
      finish_attempt_success(*tracker, had_usage ? std::optional(result.value().usage) : std::nullopt);
    } else {
      finish_attempt_with_error(*tracker, result.error());
    }
  }
  co_return result;
}

Task<ProviderResult<ByteStream>> FamilyEndpoint::stream_exchange(http::HttpRequest request,
                                                                 std::optional<AttemptSink> sink,
                                                                 std::string model) const {
  std::shared_ptr<AttemptResponseSlot> slot;
  std::optional<AttemptTracker> tracker = open_tracker(sink, name_, model, slot);
  Task<ProviderResult<ByteStream>> exchange =
      stream_attempt(client_, request, request_id_header_, row_.dialect, slot.get());
  ProviderResult<ByteStream> result = co_await std::move(exchange);
  // Unlike complete_exchange, an untracked call returns before the cancellation check.
  if (!tracker || abandoned(co_await asio::this_coro::cancellation_state)) co_return result;
  if (!result.ok()) {
    finish_attempt_with_error(*tracker, result.error());
    co_return result;
  }
  // On success the tracker moves into the stream wrapper; this coroutine does not finish it.
  co_return ByteStream(std::make_unique<ObservedAttemptStream>(std::move(*tracker), std::move(result).value()));
}

// ---------------------------------------------------------------------------
// The rows

Result<void, ProviderError> check_responses_input(const json::Value& body) {
  // A non-object body fails with the object text. A missing input, or one that is neither string
  // nor array, fails with the input text.
  const json::Object* object = body.as_object();
  if (object == nullptr) return fail(ProviderError::invalid_request(std::string(msg::kResponsesNotObject)));
  const json::Value* input = object->find("input");
  if (input == nullptr || !(input->is_string() || input->is_array())) {
    return fail(ProviderError::invalid_request(std::string(msg::kResponsesInput)));
  }
  return {};
}

namespace {

// Chat Completions asks a stream for its usage (set_chat_stream_members).
void edit_chat_body(json::Value& body, bool stream) {
  // A non-streamed call still sets stream to false explicitly rather than leaving the caller's
  // value.
  if (stream) {
    set_chat_stream_members(body);
  } else {
    set_stream_member(body, false);
  }
}

// Indexed by TransportFamily.
constexpr std::array<FamilyRow, 6> kFamilyRows{{
    {.path = kChatCompletionsPath,
     .auth_place = AuthPlace::after_headers,
     .dialect = metering::UsageDialect::chat_completions,
     .check_body = &validate_chat_messages_json,
     .edit_body = &edit_chat_body},
    {.path = kResponsesPath,
     .auth_place = AuthPlace::after_headers,
     .dialect = metering::UsageDialect::responses,
     .check_body = &check_responses_input,
     .edit_body = &set_stream_member},
    {.endpoint_name = "anthropic",
     .path = kAnthropicMessagesPath,
     .auth = AuthStyle::key_header,
     .key_header = "x-api-key",
     .fixed_header_name = "anthropic-version",
     .fixed_header_value = kAnthropicVersion,
     .request_id_header = kAnthropicRequestIdHeader,
     .dialect = metering::UsageDialect::anthropic,
     .edit_body = &set_stream_member},
    {.endpoint_name = "cohere",
     .path = kCohereChatPath,
     .auth = AuthStyle::bearer,
     .auth_place = AuthPlace::before_headers,
     .dialect = metering::UsageDialect::cohere,
     .edit_body = &set_stream_member},
    {.endpoint_name = "gemini",
     .auth = AuthStyle::key_header,
     .key_header = "x-goog-api-key",
     .dialect = metering::UsageDialect::gemini},
    {.endpoint_name = "ollama", .path = kOllamaChatPath, .dialect = metering::UsageDialect::ollama,
     .edit_body = &set_stream_member},
}};

}  // namespace

const FamilyRow& family_row(TransportFamily family) noexcept {
  const auto i = static_cast<std::size_t>(family);
  // An out-of-range family value falls back to row 0, the Chat Completions row.
  return kFamilyRows[i < kFamilyRows.size() ? i : 0];
}

// ---------------------------------------------------------------------------
// The endpoint

FamilyEndpoint::FamilyEndpoint(TransportFamily family, std::string provider, std::string base_url,
                               std::string credential, http::HttpClient client,
                               std::optional<std::string_view> request_id_header,
                               std::optional<std::string_view> session_header)
    : row_(family_row(family)),
      family_(family),
      name_(row_.endpoint_name.empty() ? std::move(provider) : std::string(row_.endpoint_name)),
      request_id_header_(request_id_header ? request_id_header : row_.request_id_header),
      base_url_(std::move(base_url)),
      credential_(std::move(credential)),
      client_(std::move(client)),
      session_header_(session_header) {}

http::HeaderMap FamilyEndpoint::request_headers(const TransportRequest& request) const {
  // The request's wire headers are merged with the endpoint's own headers, then the session header
  // is applied from the request's session id.
  http::HeaderMap map = merge_wire_headers(headers_, request.wire_headers);
  apply_session_header(map, session_header_, request.session_id);
  return map;
}

void FamilyEndpoint::add_credential(http::HttpRequest& http) const {
  switch (row_.auth) {
    // An empty credential sends no authorization at all for this style.
    case AuthStyle::bearer_when_set:
      if (!credential_.empty()) http.bearer_auth(credential_);
      return;
    case AuthStyle::bearer:
      http.bearer_auth(credential_);
      return;
    case AuthStyle::key_header:
      // bearer_ switches a key-header family to bearer authorization with the same credential.
      if (bearer_) {
        http.bearer_auth(credential_);
      } else {
        http.header(row_.key_header, credential_);
      }
      return;
  }
}

ProviderResult<http::HttpRequest> FamilyEndpoint::prepare(TransportRequest& request, bool stream) const {
  // The check runs before the edit, so it sees the caller's body; a failed check returns with no
  // edit made.
  if (row_.check_body != nullptr) KORVEL_TRY(row_.check_body(request.body));
  if (row_.edit_body != nullptr) row_.edit_body(request.body, stream);
  std::string url;
  if (row_.path.empty()) {
    // Example for model m: streamed gives "/models/" + encoded m + ":streamGenerateContent" with
    // query "alt=sse"; buffered gives ":generateContent" with no query.
    std::string path = "/models/" + encode_gemini_model(request.model);
    path += stream ? ":streamGenerateContent" : ":generateContent";
    url = endpoint_url(base_url_, path, stream ? "alt=sse" : "");
  } else {
    url = endpoint_url(base_url_, row_.path);
  }
  http::HttpRequest http("POST", std::move(url));
  // The fixed header comes first; auth_place then decides whether the credential is added before
  // the request headers, after them, or after the JSON body.
  if (!row_.fixed_header_name.empty()) http.header(row_.fixed_header_name, row_.fixed_header_value);
  if (row_.auth_place == AuthPlace::before_headers) add_credential(http);
  http.headers(request_headers(request));
  if (row_.auth_place == AuthPlace::after_headers) add_credential(http);
  http.json(json::to_json(request.body));
  if (row_.auth_place == AuthPlace::after_body) add_credential(http);
  return http;
}

// Not a coroutine: the request is checked and prepared as the task is made
// (nothing is sent before it runs), and the task is the exchange's own, so
// no frame holds the whole request while the exchange runs.
Task<ProviderResult<WireResponse>> FamilyEndpoint::complete(TransportRequest request) const {
  // Codex requests are refused for buffered calls before anything is prepared.
  if (codex_) return failed_call<WireResponse>(ProviderError::invalid_request(std::string(msg::kCodexStreamingOnly)));
  auto prepared = prepare(request, false);
  if (!prepared.ok()) return failed_call<WireResponse>(std::move(prepared).error());
  // attempt_sink and model are moved out only after prepare has finished using the request.
  return complete_exchange(std::move(prepared).value(), std::move(request.attempt_sink), std::move(request.model));
}

// As complete: the request is prepared as the task is made.
Task<ProviderResult<ByteStream>> FamilyEndpoint::stream(TransportRequest request) const {
  auto prepared = prepare(request, true);
  if (!prepared.ok()) return failed_call<ByteStream>(std::move(prepared).error());
  return stream_exchange(std::move(prepared).value(), std::move(request.attempt_sink), std::move(request.model));
}

}  // namespace korvel::transport
