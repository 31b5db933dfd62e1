#include "korvel/codecs/native_backend.h"

#include <utility>

#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/ollama.h"
#include "korvel/contract/validate.h"
#include "korvel/transport/cache_observation.h"

namespace korvel::codecs {

using transport::ProviderError;
using transport::ProviderResult;
using transport::Task;

namespace {

constexpr NativeFamilyCodec kAnthropicCodec{
    .provider_id = kAnthropicProviderId,
    .extension_key = kAnthropicExtensionKey,
    .encode = &encode_anthropic_request,
    .decode = &decode_anthropic_response,
    .new_stream_decoder = &new_anthropic_stream_decoder,
};

constexpr NativeFamilyCodec kOllamaCodec{
    .provider_id = kOllamaProviderId,
    .extension_key = kOllamaExtensionKey,
    .encode = &encode_ollama_request,
    .decode = &decode_ollama_response,
    .new_stream_decoder = &new_ollama_stream_decoder,
};

}  // namespace

NativeFamilyBackend::NativeFamilyBackend(const NativeFamilyCodec& codec,
                                         std::shared_ptr<const transport::WireEndpoint> endpoint)
    : codec_(codec), endpoint_(std::move(endpoint)) {}

AnthropicBackend::AnthropicBackend(std::shared_ptr<const transport::WireEndpoint> endpoint)
    : NativeFamilyBackend(kAnthropicCodec, std::move(endpoint)) {}

OllamaBackend::OllamaBackend(std::shared_ptr<const transport::WireEndpoint> endpoint)
    : NativeFamilyBackend(kOllamaCodec, std::move(endpoint)) {}

ProviderResult<transport::TransportRequest> NativeFamilyBackend::prepare(
    const contract::ChatRequestV1& request, http::HeaderMap wire_headers,
    std::optional<transport::AttemptSink> sink) const {
  if (Status valid = contract::validate_chat_request(request); !valid.ok()) {
    return fail(ProviderError::invalid_request(std::move(valid.error().message)));
  }
  json::Value body = KORVEL_TRY(codec_.encode(request));
  return transport::build_transport_request(request, std::move(body), std::move(wire_headers), std::move(sink));
}

Task<ProviderResult<contract::ChatResponseV1>> NativeFamilyBackend::complete_body(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  ProviderResult<transport::TransportRequest> prepared = prepare(request, std::move(wire_headers), std::move(sink));
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  ProviderResult<transport::WireResponse> answer = co_await endpoint_->complete(std::move(prepared).value());
  if (!answer.ok()) co_return fail(std::move(answer).error());
  transport::WireResponse& wire = answer.value();

  ProviderResult<contract::ChatResponseV1> decoded = codec_.decode(std::move(wire.body), wire.usage, request.model);
  if (!decoded.ok()) co_return fail(std::move(decoded).error());
  contract::ChatResponseV1& response = decoded.value();
  if (!request.include_native_response) response.extensions.remove(codec_.extension_key);
  response.usage.attempts = wire.attempts;
  response.usage.outcome = "success";
  co_return std::move(response);
}

Task<ProviderResult<transport::EventStream>> NativeFamilyBackend::stream_body(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  ProviderResult<transport::TransportRequest> prepared = prepare(request, std::move(wire_headers), std::move(sink));
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  ProviderResult<transport::ByteStream> bytes = co_await endpoint_->stream(std::move(prepared).value());
  if (!bytes.ok()) co_return fail(std::move(bytes).error());
  co_return transport::wrap_event_stream(std::move(bytes).value(), std::move(request.model), codec_.new_stream_decoder);
}

Task<ProviderResult<contract::ChatResponseV1>> NativeFamilyBackend::complete(contract::ChatRequestV1 request,
                                                                             http::HeaderMap wire_headers) const {
  return complete_body(std::move(request), std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<transport::EventStream>> NativeFamilyBackend::stream(contract::ChatRequestV1 request,
                                                                         http::HeaderMap wire_headers) const {
  return stream_body(std::move(request), std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<contract::ChatResponseV1>> NativeFamilyBackend::complete_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  return complete_body(std::move(request), std::move(wire_headers), std::move(sink));
}

Task<ProviderResult<transport::EventStream>> NativeFamilyBackend::stream_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  return stream_body(std::move(request), std::move(wire_headers), std::move(sink));
}

}  // namespace korvel::codecs
