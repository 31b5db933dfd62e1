#include "korvel/codecs/chat_backend.h"

#include <utility>

#include "korvel/codecs/chat_completions.h"
#include "korvel/contract/validate.h"
#include "korvel/transport/cache_observation.h"

namespace korvel::codecs {

using transport::ProviderError;
using transport::ProviderResult;
using transport::Task;

struct ChatCompletionsBackend::Buffered {
  contract::ChatResponseV1 response;
  std::optional<metering::ChatUsageVerdict> verdict;
};

ChatCompletionsBackend::ChatCompletionsBackend(std::string provider,
                                               std::shared_ptr<const transport::WireEndpoint> endpoint)
    : provider_(std::move(provider)), endpoint_(std::move(endpoint)) {}

ProviderResult<transport::TransportRequest> ChatCompletionsBackend::prepare(
    contract::ChatRequestV1& request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  KORVEL_TRY(apply_kimi_k3_rules(provider_, request));
  if (Status valid = contract::validate_chat_request(request); !valid.ok()) {
    return fail(ProviderError::invalid_request(std::move(valid.error().message)));
  }
  json::Value body = KORVEL_TRY(encode_chat_request(request));
  return transport::build_transport_request(request, std::move(body), std::move(wire_headers), std::move(sink));
}

Task<ProviderResult<ChatCompletionsBackend::Buffered>> ChatCompletionsBackend::complete_body(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink,
    bool qualified) const {
  ProviderResult<transport::TransportRequest> prepared = prepare(request, std::move(wire_headers), std::move(sink));
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  ProviderResult<transport::WireResponse> answer = co_await endpoint_->complete(std::move(prepared).value());
  if (!answer.ok()) co_return fail(std::move(answer).error());
  transport::WireResponse& wire = answer.value();

  Buffered out;
  if (qualified) out.verdict = metering::check_chat_usage_consistency(wire.body);
  ProviderResult<contract::ChatResponseV1> decoded = decode_chat_response(std::move(wire.body), wire.usage, request.model);
  if (!decoded.ok()) co_return fail(std::move(decoded).error());
  out.response = std::move(decoded).value();
  if (!request.include_native_response) out.response.extensions.remove(kOpenAiExtensionKey);
  out.response.usage.attempts = wire.attempts;
  out.response.usage.outcome = "success";
  co_return out;
}

Task<ProviderResult<transport::EventStream>> ChatCompletionsBackend::stream_body(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  ProviderResult<transport::TransportRequest> prepared = prepare(request, std::move(wire_headers), std::move(sink));
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  ProviderResult<transport::ByteStream> bytes = co_await endpoint_->stream(std::move(prepared).value());
  if (!bytes.ok()) co_return fail(std::move(bytes).error());
  co_return transport::wrap_event_stream(std::move(bytes).value(), std::move(request.model), &new_chat_stream_decoder);
}

Task<ProviderResult<contract::ChatResponseV1>> ChatCompletionsBackend::complete(contract::ChatRequestV1 request,
                                                                                http::HeaderMap wire_headers) const {
  ProviderResult<Buffered> out = co_await complete_body(std::move(request), std::move(wire_headers), std::nullopt, false);
  if (!out.ok()) co_return fail(std::move(out).error());
  co_return std::move(out.value().response);
}

Task<ProviderResult<transport::EventStream>> ChatCompletionsBackend::stream(contract::ChatRequestV1 request,
                                                                            http::HeaderMap wire_headers) const {
  return stream_body(std::move(request), std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<transport::QualifiedChatResponse>> ChatCompletionsBackend::complete_qualified(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers) const {
  ProviderResult<Buffered> out = co_await complete_body(std::move(request), std::move(wire_headers), std::nullopt, true);
  if (!out.ok()) co_return fail(std::move(out).error());
  Buffered& buffered = out.value();
  transport::QualifiedChatResponse qualified{.response = std::move(buffered.response), .usage_check = {}};
  if (buffered.verdict) {
    qualified.usage_check = *buffered.verdict;
  } else {
    qualified.usage_check = qualified.response.usage;
  }
  co_return qualified;
}

Task<ProviderResult<contract::ChatResponseV1>> ChatCompletionsBackend::complete_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  ProviderResult<Buffered> out = co_await complete_body(std::move(request), std::move(wire_headers), std::move(sink), false);
  if (!out.ok()) co_return fail(std::move(out).error());
  co_return std::move(out.value().response);
}

Task<ProviderResult<transport::EventStream>> ChatCompletionsBackend::stream_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  return stream_body(std::move(request), std::move(wire_headers), std::move(sink));
}

}  // namespace korvel::codecs
