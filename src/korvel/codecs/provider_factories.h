// The typed-provider factory: one transport ProviderConfig in, the handle
// out. It builds the handle's shared ResilientEndpoint with
// build_transport_endpoint and pairs it with the family's TypedBackend. It
// runs on the calling thread and builds the handle's HTTP client there.
#pragma once

#include <string_view>

#include "korvel/transport/factories.h"

namespace korvel::codecs {

// `config` as the OpenAI-compatible preset `provider` names (slug or alias):
// Chat Completions with the preset's slug as provider name, its base URL for
// `model` and its header names. InvalidRequest "unknown catalog provider: "
// + the name as passed when no preset matches.
transport::ProviderResult<transport::ProviderConfig> compat_preset_config(std::string_view provider,
                                                                          std::string_view model,
                                                                          transport::ProviderConfig config);

// The typed provider `config` describes (calling thread; builds the handle's
// HTTP client and opens no connection). Fails only when no HTTP client can
// be built. By family:
// - chat_completions (and any other family byte): the provider id is the
//   provider name unchanged; a name that matches a preset (slug or alias)
//   takes the preset's request-id and session header names.
// - responses: the provider id is the provider name unchanged; with `codex`
//   the ChatGPT Codex flavour, whose endpoint refuses buffered calls and
//   whose backend completes by streaming and folding.
// - anthropic, gemini, cohere, ollama: the family's name is the provider id
//   (the configured name is not used). Anthropic sends the credential in
//   "x-api-key", Gemini in "x-goog-api-key", either as a bearer token when
//   `bearer`; Cohere always as a bearer token; Ollama as a bearer token
//   unless it is empty.
transport::ProviderResult<transport::TypedProviderHandle> new_typed_provider(transport::ProviderConfig config);

}  // namespace korvel::codecs
