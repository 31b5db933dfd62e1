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

namespace {

template <class Backend>
transport::ProviderResult<transport::TypedProviderHandle> native_provider(transport::ProviderConfig config) {
  auto endpoint = transport::build_transport_endpoint(std::move(config));
  if (!endpoint.ok()) return fail(std::move(endpoint).error());
  transport::TypedProviderHandle handle;
  handle.backend = std::make_shared<Backend>(std::move(endpoint).value());
  return handle;
}

transport::ProviderConfig native_config(transport::TransportFamily family, std::string_view provider,
                                        std::string base_url, std::string credential, CommonProviderOptions options) {
  transport::ProviderConfig config;
  config.family = family;
  config.provider_name = std::string(provider);
  config.base_url = std::move(base_url);
  config.credential = std::move(credential);
  config.headers = std::move(options.headers);
  config.max_retries = options.max_retries;
  config.timeout_secs = options.timeout_secs;
  config.stream_idle_timeout_secs = options.stream_idle_timeout_secs;
  return config;
}

}  // namespace

ProviderResult<transport::TypedProviderHandle> new_anthropic_provider(std::string base_url, std::string credential,
                                                                      bool bearer, CommonProviderOptions options) {
  transport::ProviderConfig config = native_config(transport::TransportFamily::anthropic, kAnthropicProviderId,
                                                   std::move(base_url), std::move(credential), std::move(options));
  config.anthropic_bearer = bearer;
  return native_provider<AnthropicBackend>(std::move(config));
}

ProviderResult<transport::TypedProviderHandle> new_ollama_provider(std::string base_url, std::string credential,
                                                                   CommonProviderOptions options) {
  return native_provider<OllamaBackend>(native_config(transport::TransportFamily::ollama, kOllamaProviderId,
                                                      std::move(base_url), std::move(credential), std::move(options)));
}

}  // namespace korvel::codecs
