// The typed-provider factories of the OpenAI Responses family: the plain
// flavour and the ChatGPT Codex one. Like the other factories they build the
// handle's ResilientEndpoint (and its HTTP client) on the calling thread and
// pair it with the family's backend; no runtime is started.
#pragma once

#include <string>

#include "korvel/codecs/provider_factories.h"
#include "korvel/transport/factories.h"

namespace korvel::codecs {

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
