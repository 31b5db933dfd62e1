// The typed backends of Anthropic Messages and Ollama: the shared family call
// sequence (FamilyBackend, whose contract they keep) over each family's codec;
// the decoded reasoning under "reasoning" always stays.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/codecs/family_backend.h"
#include "korvel/codecs/provider_factories.h"
#include "korvel/transport/factories.h"
#include "korvel/transport/wire.h"

namespace korvel::codecs {

// Provider id "anthropic", extension key "anthropic".
class AnthropicBackend final : public FamilyBackend {
 public:
  explicit AnthropicBackend(std::shared_ptr<const transport::WireEndpoint> endpoint);
};

// Provider id "ollama", extension key "ollama".
class OllamaBackend final : public FamilyBackend {
 public:
  explicit OllamaBackend(std::shared_ptr<const transport::WireEndpoint> endpoint);
};

// The typed-provider factories of the two families (calling thread; they
// build the handle's HTTP client and open no connection). Anthropic sends
// the credential in "x-api-key", or as a bearer token when `bearer`; Ollama
// sends it as a bearer token unless it is empty.
transport::ProviderResult<transport::TypedProviderHandle> new_anthropic_provider(std::string base_url,
                                                                                 std::string credential, bool bearer,
                                                                                 CommonProviderOptions options);
transport::ProviderResult<transport::TypedProviderHandle> new_ollama_provider(std::string base_url,
                                                                              std::string credential,
                                                                              CommonProviderOptions options);

}  // namespace korvel::codecs
