#include "korvel/codecs/chat_backend.h"

#include <utility>

#include "korvel/codecs/chat_completions.h"

namespace korvel::codecs {

using transport::ProviderResult;
using transport::Task;

ChatCompletionsBackend::ChatCompletionsBackend(std::string provider,
                                               std::shared_ptr<const transport::WireEndpoint> endpoint)
    : provider_(std::move(provider)), endpoint_(std::move(endpoint)) {}

ProviderResult<transport::TransportRequest> ChatCompletionsBackend::prepare(
    contract::ChatRequestV1& request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  KORVEL_TRY(apply_kimi_k3_rules(provider_, request));
  return prepare_family_request(kChatCodec, request, std::move(wire_headers), std::move(sink));
}

Task<ProviderResult<FamilyCompletion>> ChatCompletionsBackend::complete_body(contract::ChatRequestV1 request,
                                                                            http::HeaderMap wire_headers,
                                                                            std::optional<transport::AttemptSink> sink,
                                                                            bool qualified) const {
  ProviderResult<transport::TransportRequest> prepared = prepare(request, std::move(wire_headers), std::move(sink));
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  co_return co_await complete_family_request(kChatCodec, *endpoint_, std::move(prepared).value(),
                                             std::move(request.model), request.include_native_response, qualified);
}

Task<ProviderResult<transport::EventStream>> ChatCompletionsBackend::stream_body(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  ProviderResult<transport::TransportRequest> prepared = prepare(request, std::move(wire_headers), std::move(sink));
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  co_return co_await stream_family_request(kChatCodec, *endpoint_, std::move(prepared).value(),
                                           std::move(request.model));
}

Task<ProviderResult<contract::ChatResponseV1>> ChatCompletionsBackend::complete(contract::ChatRequestV1 request,
                                                                                http::HeaderMap wire_headers) const {
  ProviderResult<FamilyCompletion> out =
      co_await complete_body(std::move(request), std::move(wire_headers), std::nullopt, false);
  if (!out.ok()) co_return fail(std::move(out).error());
  co_return std::move(out.value().response);
}

Task<ProviderResult<transport::EventStream>> ChatCompletionsBackend::stream(contract::ChatRequestV1 request,
                                                                            http::HeaderMap wire_headers) const {
  return stream_body(std::move(request), std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<transport::QualifiedChatResponse>> ChatCompletionsBackend::complete_qualified(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers) const {
  ProviderResult<FamilyCompletion> out =
      co_await complete_body(std::move(request), std::move(wire_headers), std::nullopt, true);
  if (!out.ok()) co_return fail(std::move(out).error());
  FamilyCompletion& buffered = out.value();
  transport::QualifiedChatResponse qualified{.response = std::move(buffered.response), .usage_check = {}};
  if (buffered.usage_verdict) {
    qualified.usage_check = *buffered.usage_verdict;
  } else {
    qualified.usage_check = qualified.response.usage;
  }
  co_return qualified;
}

Task<ProviderResult<contract::ChatResponseV1>> ChatCompletionsBackend::complete_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  ProviderResult<FamilyCompletion> out =
      co_await complete_body(std::move(request), std::move(wire_headers), std::move(sink), false);
  if (!out.ok()) co_return fail(std::move(out).error());
  co_return std::move(out.value().response);
}

Task<ProviderResult<transport::EventStream>> ChatCompletionsBackend::stream_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  return stream_body(std::move(request), std::move(wire_headers), std::move(sink));
}

}  // namespace korvel::codecs
