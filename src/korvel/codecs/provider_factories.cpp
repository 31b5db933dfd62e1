#include "korvel/codecs/provider_factories.h"

#include <memory>
#include <utility>

#include "korvel/codecs/chat_backend.h"
#include "korvel/codecs/presets.h"
#include "korvel/transport/endpoint_messages.h"

namespace korvel::codecs {

namespace {

transport::ProviderConfig config_of(CommonProviderOptions options) {
  transport::ProviderConfig config;
  config.headers = std::move(options.headers);
  config.max_retries = options.max_retries;
  config.timeout_secs = options.timeout_secs;
  config.stream_idle_timeout_secs = options.stream_idle_timeout_secs;
  return config;
}

transport::ProviderResult<transport::TypedProviderHandle> chat_provider(transport::ProviderConfig config) {
  config.family = transport::TransportFamily::chat_completions;
  if (const CompatPreset* preset = find_compat_preset(config.provider_name)) {
    config.preset_request_id_header = preset->request_id_header;
    config.preset_session_header = preset->session_header;
  }
  std::string provider = config.provider_name;
  auto endpoint = transport::build_transport_endpoint(std::move(config));
  if (!endpoint.ok()) return fail(std::move(endpoint).error());
  transport::TypedProviderHandle handle;
  handle.backend = std::make_shared<ChatCompletionsBackend>(std::move(provider), std::move(endpoint).value());
  return handle;
}

}  // namespace

transport::ProviderResult<transport::TypedProviderHandle> new_chat_completions_provider(
    std::string provider, std::string base_url, std::string credential, CommonProviderOptions options) {
  transport::ProviderConfig config = config_of(std::move(options));
  config.provider_name = std::move(provider);
  config.base_url = std::move(base_url);
  config.credential = std::move(credential);
  return chat_provider(std::move(config));
}

transport::ProviderResult<transport::ProviderConfig> compat_preset_config(std::string_view provider,
                                                                          std::string_view model,
                                                                          std::string credential,
                                                                          CommonProviderOptions options) {
  const CompatPreset* preset = find_compat_preset(provider);
  if (preset == nullptr) {
    return fail(transport::ProviderError::invalid_request(std::string(transport::msg::kUnknownCatalogProviderPrefix) +
                                                          std::string(provider)));
  }
  transport::ProviderConfig config = config_of(std::move(options));
  config.family = transport::TransportFamily::chat_completions;
  config.provider_name = std::string(preset->slug);
  config.base_url = std::string(compat_preset_base_url(*preset, model));
  config.credential = std::move(credential);
  config.preset_request_id_header = preset->request_id_header;
  config.preset_session_header = preset->session_header;
  return config;
}

transport::ProviderResult<transport::TypedProviderHandle> new_compat_preset_provider(
    std::string provider, const std::string& model, std::string credential, CommonProviderOptions options) {
  auto config = compat_preset_config(provider, model, std::move(credential), std::move(options));
  if (!config.ok()) return fail(std::move(config).error());
  return chat_provider(std::move(config).value());
}

}  // namespace korvel::codecs
