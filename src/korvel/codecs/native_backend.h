// The typed backends of Anthropic Messages and Ollama: the shared family call
// sequence (FamilyBackend, whose contract they keep) over each family's codec;
// the decoded reasoning under "reasoning" always stays.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/codecs/family_backend.h"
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

}  // namespace korvel::codecs
