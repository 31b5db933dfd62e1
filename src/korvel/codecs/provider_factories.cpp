#include "korvel/codecs/provider_factories.h"

#include <memory>
#include <utility>

#include "korvel/codecs/chat_backend.h"
#include "korvel/codecs/cohere_backend.h"
#include "korvel/codecs/gemini_backend.h"
#include "korvel/codecs/native_backend.h"
#include "korvel/codecs/responses_backend.h"
#include "korvel/codecs/presets.h"
#include "korvel/transport/messages.h"

namespace korvel::codecs {

namespace {

// The configuration every factory starts from: the family, its provider
// name, where it sends and with what credential.
transport::ProviderConfig family_config(transport::TransportFamily family, std::string provider, std::string base_url,
                                        std::string credential, CommonProviderOptions options) {
  transport::ProviderConfig config;
  config.headers = std::move(options.headers);
  config.max_retries = options.max_retries;
  config.timeout_secs = options.timeout_secs;
  config.stream_idle_timeout_secs = options.stream_idle_timeout_secs;
  config.family = family;
  config.provider_name = std::move(provider);
  config.base_url = std::move(base_url);
  config.credential = std::move(credential);
  return config;
}

transport::ProviderResult<transport::TypedProviderHandle> chat_provider(transport::ProviderConfig config) {
  config.family = transport::TransportFamily::chat_completions;
  if (const CompatPreset* preset = find_compat_preset(config.provider_name)) {
    config.preset_request_id_header = preset->request_id_header;
    config.preset_session_header = preset->session_header;
  }
  return build_typed_provider(std::move(config), [](const transport::ProviderConfig& c,
                                                    std::shared_ptr<transport::ResilientEndpoint> endpoint) {
    return std::make_shared<ChatCompletionsBackend>(c.provider_name, std::move(endpoint));
  });
}

}  // namespace

transport::ProviderConfig responses_provider_config(std::string provider, std::string base_url,
                                                    std::string bearer_token, bool codex,
                                                    CommonProviderOptions options) {
  transport::ProviderConfig config = family_config(transport::TransportFamily::responses, std::move(provider),
                                                   std::move(base_url), std::move(bearer_token), std::move(options));
  config.codex = codex;
  return config;
}

transport::ProviderConfig anthropic_provider_config(std::string base_url, std::string credential, bool bearer,
                                                    CommonProviderOptions options) {
  transport::ProviderConfig config = family_config(transport::TransportFamily::anthropic, "anthropic",
                                                   std::move(base_url), std::move(credential), std::move(options));
  config.anthropic_bearer = bearer;
  return config;
}

transport::ProviderConfig cohere_provider_config(std::string base_url, std::string credential,
                                                 CommonProviderOptions options) {
  return family_config(transport::TransportFamily::cohere, "cohere", std::move(base_url), std::move(credential),
                       std::move(options));
}

transport::ProviderConfig gemini_provider_config(std::string base_url, std::string credential, bool bearer,
                                                 CommonProviderOptions options) {
  transport::ProviderConfig config = family_config(transport::TransportFamily::gemini, "gemini", std::move(base_url),
                                                   std::move(credential), std::move(options));
  config.gemini_bearer = bearer;
  return config;
}

transport::ProviderConfig ollama_provider_config(std::string base_url, std::string credential,
                                                 CommonProviderOptions options) {
  return family_config(transport::TransportFamily::ollama, "ollama", std::move(base_url), std::move(credential),
                       std::move(options));
}

transport::ProviderResult<transport::TypedProviderHandle> new_chat_completions_provider(
    std::string provider, std::string base_url, std::string credential, CommonProviderOptions options) {
  return chat_provider(family_config(transport::TransportFamily::chat_completions, std::move(provider),
                                     std::move(base_url), std::move(credential), std::move(options)));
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
  transport::ProviderConfig config =
      family_config(transport::TransportFamily::chat_completions, std::string(preset->slug),
                    std::string(compat_preset_base_url(*preset, model)), std::move(credential), std::move(options));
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

namespace {

// The backend of a native family: it holds only the shared endpoint.
template <class Backend>
transport::ProviderResult<transport::TypedProviderHandle> native_provider(transport::ProviderConfig config) {
  return build_typed_provider(std::move(config), [](const transport::ProviderConfig&, auto endpoint) {
    return std::make_shared<Backend>(std::move(endpoint));
  });
}

}  // namespace

transport::ProviderResult<transport::TypedProviderHandle> new_anthropic_provider(std::string base_url,
                                                                                 std::string credential, bool bearer,
                                                                                 CommonProviderOptions options) {
  return native_provider<AnthropicBackend>(
      anthropic_provider_config(std::move(base_url), std::move(credential), bearer, std::move(options)));
}

transport::ProviderResult<transport::TypedProviderHandle> new_gemini_provider(std::string base_url,
                                                                              std::string credential, bool bearer,
                                                                              CommonProviderOptions options) {
  return native_provider<GeminiBackend>(
      gemini_provider_config(std::move(base_url), std::move(credential), bearer, std::move(options)));
}

transport::ProviderResult<transport::TypedProviderHandle> new_cohere_provider(std::string base_url,
                                                                              std::string credential,
                                                                              CommonProviderOptions options) {
  return native_provider<CohereBackend>(
      cohere_provider_config(std::move(base_url), std::move(credential), std::move(options)));
}

transport::ProviderResult<transport::TypedProviderHandle> new_ollama_provider(std::string base_url,
                                                                              std::string credential,
                                                                              CommonProviderOptions options) {
  return native_provider<OllamaBackend>(
      ollama_provider_config(std::move(base_url), std::move(credential), std::move(options)));
}

namespace {

transport::ProviderResult<transport::TypedProviderHandle> responses_provider(std::string provider,
                                                                             std::string base_url,
                                                                             std::string bearer_token,
                                                                             CommonProviderOptions options,
                                                                             bool codex) {
  return build_typed_provider(
      responses_provider_config(std::move(provider), std::move(base_url), std::move(bearer_token), codex,
                                std::move(options)),
      [](const transport::ProviderConfig& config, std::shared_ptr<transport::ResilientEndpoint> endpoint) {
        return std::make_shared<ResponsesBackend>(config.provider_name, std::move(endpoint), config.codex);
      });
}

}  // namespace

transport::ProviderResult<transport::TypedProviderHandle> new_responses_provider(std::string provider,
                                                                                 std::string base_url,
                                                                                 std::string bearer_token,
                                                                                 CommonProviderOptions options) {
  return responses_provider(std::move(provider), std::move(base_url), std::move(bearer_token), std::move(options),
                            false);
}

transport::ProviderResult<transport::TypedProviderHandle> new_codex_responses_provider(std::string provider,
                                                                                       std::string base_url,
                                                                                       std::string bearer_token,
                                                                                       CommonProviderOptions options) {
  return responses_provider(std::move(provider), std::move(base_url), std::move(bearer_token), std::move(options),
                            true);
}

}  // namespace korvel::codecs
