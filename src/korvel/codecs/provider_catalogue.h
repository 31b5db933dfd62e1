// The provider catalogue: versioned descriptors of the thirteen
// OpenAI-compatible presets and the four native families, with their curated
// models. All content is constant data of the system; nothing is fetched.
//
// Every operation is a pure function of constant data: it returns a fresh
// value the caller owns, keeps no state, never fails, and may run on any
// thread at once without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/codecs/presets.h"
#include "korvel/contract/provider_descriptors.h"
#include "korvel/json/value.h"

namespace korvel::codecs {

// Capability sets written as nine letters in field order (S streaming,
// T tools, P parallel_tool_calls, V vision, A audio_input, F file_input,
// O structured_output, R reasoning, C prompt_cache_usage), a dash for false:
// "STPV---RC". Any other letter, or a letter in the wrong place, is false.
constexpr contract::ProviderCapabilitiesV1 capabilities_from_letters(std::string_view s) noexcept {
  auto at = [s](std::size_t i, char letter) { return i < s.size() && s[i] == letter; };
  return {.streaming = at(0, 'S'),
          .tools = at(1, 'T'),
          .parallel_tool_calls = at(2, 'P'),
          .vision = at(3, 'V'),
          .audio_input = at(4, 'A'),
          .file_input = at(5, 'F'),
          .structured_output = at(6, 'O'),
          .reasoning = at(7, 'R'),
          .prompt_cache_usage = at(8, 'C')};
}

// Default base URLs of the native families (no trailing "/").
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kCohereBaseUrl = "https://api.cohere.com";
inline constexpr std::string_view kOllamaBaseUrl = "http://localhost:11434";

// One curated model of a static list.
struct ModelRow {
  std::string_view id;
  std::string_view display_name;
  std::uint64_t max_input_tokens = 0;
  std::optional<std::uint64_t> max_output_tokens;  // nullopt: no published limit
};

// The descriptor of a preset or native name: presets first (by
// find_compat_preset), then the native families by trimmed, ASCII-lower-cased
// name ("anthropic"/"claude", "gemini"/"google", "cohere", "ollama");
// nullopt for any other name.
std::optional<contract::ProviderDescriptorV1> describe_provider(std::string_view name);

// The descriptor of a preset found by find_compat_preset; nullopt otherwise.
std::optional<contract::ProviderDescriptorV1> describe_compat_preset(std::string_view name);

// The curated models of a canonical native slug, compared byte for byte
// ("gemini", "anthropic"); empty for any other text.
std::vector<contract::ModelDescriptorV1> curated_native_models(std::string_view slug);

// A descriptor by the common rule: no aliases, max_input_tokens present,
// max_output_tokens as given, default_temperature 1.0, no endpoint_url,
// extensions {"display_name": display_name}.
contract::ModelDescriptorV1 build_model_descriptor(std::string_view id, std::string_view display_name,
                                                   std::uint64_t max_input_tokens,
                                                   std::optional<std::uint64_t> max_output_tokens,
                                                   const contract::ProviderCapabilitiesV1& capabilities);

// build_model_descriptor of one row with the list's capabilities.
contract::ModelDescriptorV1 model_row_to_descriptor(const contract::ProviderCapabilitiesV1& capabilities,
                                                    const ModelRow& row);

// As model_row_to_descriptor, and the row whose id is exactly
// "claude-haiku-4-5-20251001" gets the single alias "claude-haiku-4-5".
contract::ModelDescriptorV1 anthropic_model_aliases(const contract::ProviderCapabilitiesV1& capabilities,
                                                    const ModelRow& row);

// One option pair as an object member: the name, and the value as a JSON string.
std::pair<std::string, json::Value> string_pair_to_json_entry(const StringPair& pair);

// Every pair as one member; members ordered by ascending byte order of the
// names whatever the order of the pairs; {} for no pairs.
json::Object string_pairs_to_json_object(std::span<const StringPair> pairs);

}  // namespace korvel::codecs
