// The typed-provider factories: each assembles a transport ProviderConfig
// from its arguments, builds the handle's shared ResilientEndpoint with
// build_transport_endpoint and pairs it with the family's TypedBackend. They
// run on the calling thread and build the handle's HTTP client there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/runtime/http.h"
#include "korvel/transport/factories.h"

namespace korvel::codecs {

// The arguments every factory takes besides its own.
struct CommonProviderOptions {
  http::HeaderMap headers;  // the configured headers (headers_json)
  std::optional<std::uint32_t> max_retries;
  std::optional<double> timeout_secs;
  std::optional<double> stream_idle_timeout_secs;
};

// The configurations of the native families, as their factories assemble
// them (provider name, family and flags; the rest from the arguments).
transport::ProviderConfig responses_provider_config(std::string provider, std::string base_url,
                                                    std::string bearer_token, bool codex,
                                                    CommonProviderOptions options);
transport::ProviderConfig anthropic_provider_config(std::string base_url, std::string credential, bool bearer,
                                                    CommonProviderOptions options);
transport::ProviderConfig cohere_provider_config(std::string base_url, std::string credential,
                                                 CommonProviderOptions options);
transport::ProviderConfig gemini_provider_config(std::string base_url, std::string credential, bool bearer,
                                                 CommonProviderOptions options);
transport::ProviderConfig ollama_provider_config(std::string base_url, std::string credential,
                                                 CommonProviderOptions options);

// Builds the handle's endpoint from `config` and pairs it with the backend
// `make_backend(config, endpoint)` returns (a shared TypedBackend).
template <class MakeBackend>
transport::ProviderResult<transport::TypedProviderHandle> build_typed_provider(transport::ProviderConfig config,
                                                                               MakeBackend make_backend) {
  const transport::ProviderConfig kept = config;
  auto endpoint = transport::build_transport_endpoint(std::move(config));
  if (!endpoint.ok()) return fail(std::move(endpoint).error());
  transport::TypedProviderHandle handle;
  handle.backend = make_backend(kept, std::move(endpoint).value());
  return handle;
}

// OpenAI Chat Completions at `base_url`. A provider name that matches a
// preset (slug or alias) takes the preset's request-id and session header
// names; the name itself is kept unchanged as the provider id.
transport::ProviderResult<transport::TypedProviderHandle> new_chat_completions_provider(
    std::string provider, std::string base_url, std::string credential, CommonProviderOptions options);

// The configuration new_compat_preset_provider builds: the preset's slug,
// its base URL for `model` and its header names; the same error when no
// preset matches.
transport::ProviderResult<transport::ProviderConfig> compat_preset_config(std::string_view provider,
                                                                          std::string_view model,
                                                                          std::string credential,
                                                                          CommonProviderOptions options);

// An OpenAI-compatible preset by name: InvalidRequest "unknown catalog
// provider: " + the name as passed when no preset matches (nothing built);
// otherwise the preset's slug as provider id and its base URL for `model`.
transport::ProviderResult<transport::TypedProviderHandle> new_compat_preset_provider(
    std::string provider, const std::string& model, std::string credential, CommonProviderOptions options);

// The native families (calling thread; each builds the handle's HTTP client
// and opens no connection). Anthropic sends the credential in "x-api-key",
// or as a bearer token when `bearer`; Gemini in "x-goog-api-key", or as a
// bearer token when `bearer`; Cohere always as a bearer token; Ollama as a
// bearer token unless it is empty.
transport::ProviderResult<transport::TypedProviderHandle> new_anthropic_provider(std::string base_url,
                                                                                 std::string credential, bool bearer,
                                                                                 CommonProviderOptions options);
transport::ProviderResult<transport::TypedProviderHandle> new_gemini_provider(std::string base_url,
                                                                              std::string credential, bool bearer,
                                                                              CommonProviderOptions options);
transport::ProviderResult<transport::TypedProviderHandle> new_cohere_provider(std::string base_url,
                                                                              std::string credential,
                                                                              CommonProviderOptions options);
transport::ProviderResult<transport::TypedProviderHandle> new_ollama_provider(std::string base_url,
                                                                              std::string credential,
                                                                              CommonProviderOptions options);

// OpenAI Responses at `base_url` with `bearer_token`; the provider id is
// `provider` unchanged. Fails only when no HTTP client can be built.
transport::ProviderResult<transport::TypedProviderHandle> new_responses_provider(std::string provider,
                                                                                 std::string base_url,
                                                                                 std::string bearer_token,
                                                                                 CommonProviderOptions options);

// The same in the ChatGPT Codex flavour: the endpoint refuses buffered
// calls and the backend completes by streaming and folding.
transport::ProviderResult<transport::TypedProviderHandle> new_codex_responses_provider(std::string provider,
                                                                                       std::string base_url,
                                                                                       std::string bearer_token,
                                                                                       CommonProviderOptions options);

}  // namespace korvel::codecs
