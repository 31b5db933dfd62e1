/*
 * Turns a transport ProviderConfig into a typed provider handle. Preset header names are applied
 * to Chat Completions configs, the transport endpoint is built, and a backend is chosen by the
 * config's family. compat_preset_config rewrites a config to a named preset beforehand.
 * new_backend and is_chat_completions must agree on which families fall through to Chat
 * Completions.
 */
#include "korvel/codecs/provider_factories.h"

#include <memory>
#include <utility>

#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/chat_backend.h"
#include "korvel/codecs/cohere.h"
#include "korvel/codecs/family_backend.h"
#include "korvel/codecs/gemini.h"
#include "korvel/codecs/ollama.h"
#include "korvel/codecs/presets.h"
#include "korvel/codecs/responses_backend.h"
#include "korvel/transport/messages.h"

namespace korvel::codecs {
namespace {

// Both fields are overwritten even when the preset leaves them unset. A preset without a session
// header therefore clears any session header name already in the config.
void use_preset_headers(transport::ProviderConfig& config, const CompatPreset& preset) {
  config.preset_request_id_header = preset.request_id_header;
  config.preset_session_header = preset.session_header;
}

// The family's backend over the handle's endpoint.
std::shared_ptr<const transport::TypedBackend> new_backend(const transport::ProviderConfig& config,
                                                           std::shared_ptr<transport::ResilientEndpoint> endpoint) {
  // Native families share FamilyBackend with their codec table. Responses and Chat Completions
  // have dedicated backends that take the configured provider name.
  switch (config.family) {
    case transport::TransportFamily::responses:
      return std::make_shared<ResponsesBackend>(config.provider_name, std::move(endpoint), config.codex);
    case transport::TransportFamily::anthropic:
      return std::make_shared<FamilyBackend>(kAnthropicCodec, std::move(endpoint));
    case transport::TransportFamily::cohere:
      return std::make_shared<FamilyBackend>(kCohereCodec, std::move(endpoint));
    case transport::TransportFamily::gemini:
      return std::make_shared<FamilyBackend>(kGeminiCodec, std::move(endpoint));
    case transport::TransportFamily::ollama:
      return std::make_shared<FamilyBackend>(kOllamaCodec, std::move(endpoint));
    case transport::TransportFamily::chat_completions:
    default:
      return std::make_shared<ChatCompletionsBackend>(config.provider_name, std::move(endpoint));
  }
}

// Every family byte new_backend does not name is Chat Completions.
bool is_chat_completions(transport::TransportFamily family) {
  using enum transport::TransportFamily;
  // Must list exactly the non-default cases of new_backend. A family added there but not here
  // would also get preset headers applied.
  return family != responses && family != anthropic && family != cohere && family != gemini && family != ollama;
}

}  // namespace

transport::ProviderResult<transport::ProviderConfig> compat_preset_config(std::string_view provider,
                                                                          std::string_view model,
                                                                          transport::ProviderConfig config) {
  const CompatPreset* preset = find_compat_preset(provider);
  // The error message carries the name untrimmed and unfolded, as the caller passed it.
  if (preset == nullptr) {
    return fail(transport::ProviderError::invalid_request(std::string(transport::msg::kUnknownCatalogProviderPrefix) +
                                                          std::string(provider)));
  }
  // The family is forced to Chat Completions whatever the incoming config says. Other fields the
  // caller set, such as credentials, are left untouched.
  config.family = transport::TransportFamily::chat_completions;
  config.provider_name = std::string(preset->slug);
  config.base_url = std::string(compat_preset_base_url(*preset, model));
  use_preset_headers(config, *preset);
  return config;
}

transport::ProviderResult<transport::TypedProviderHandle> new_typed_provider(transport::ProviderConfig config) {
  // Preset headers are looked up by provider name only for configs that will reach
  // ChatCompletionsBackend.
  if (is_chat_completions(config.family)) {
    if (const CompatPreset* preset = find_compat_preset(config.provider_name)) use_preset_headers(config, *preset);
  }
  // A copy is kept because build_transport_endpoint consumes the config. new_backend still needs
  // the family, provider name and codex flag.
  const transport::ProviderConfig kept = config;
  auto endpoint = transport::build_transport_endpoint(std::move(config));
  // The endpoint build is the only failing step, and its error is passed through unchanged.
  if (!endpoint.ok()) return fail(std::move(endpoint).error());
  transport::TypedProviderHandle handle;
  handle.backend = new_backend(kept, std::move(endpoint).value());
  return handle;
}

}  // namespace korvel::codecs
