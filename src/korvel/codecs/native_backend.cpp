#include "korvel/codecs/native_backend.h"

#include <utility>

#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/ollama.h"

namespace korvel::codecs {

using transport::ProviderResult;

namespace {

constexpr FamilyCodec kAnthropicCodec{
    .provider_id = kAnthropicProviderId,
    .extension_key = kAnthropicExtensionKey,
    .encode = &encode_anthropic_request,
    .decode = &decode_anthropic_response,
    .new_stream_decoder = &new_anthropic_stream_decoder,
};

constexpr FamilyCodec kOllamaCodec{
    .provider_id = kOllamaProviderId,
    .extension_key = kOllamaExtensionKey,
    .encode = &encode_ollama_request,
    .decode = &decode_ollama_response,
    .new_stream_decoder = &new_ollama_stream_decoder,
};

}  // namespace

AnthropicBackend::AnthropicBackend(std::shared_ptr<const transport::WireEndpoint> endpoint)
    : FamilyBackend(kAnthropicCodec, std::move(endpoint)) {}

OllamaBackend::OllamaBackend(std::shared_ptr<const transport::WireEndpoint> endpoint)
    : FamilyBackend(kOllamaCodec, std::move(endpoint)) {}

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
