/*
 * Builds provider and model descriptors from constant tables: the compat preset table, four native
 * family rows and curated model lists. describe_provider tries describe_compat_preset first, then
 * matches native rows by folded slug or alias. Each path fills a ProviderDescriptorV1 whose models
 * come from curated_preset_models or curated_native_models. Model descriptors are built by
 * build_model_descriptor, except kimi-k3, which carries reasoning-effort values and an endpoint
 * URL instead of a display name.
 */
#include "korvel/codecs/provider_catalogue.h"

#include <algorithm>

#include "korvel/base/strings.h"

namespace korvel::codecs {
namespace {

using contract::EndpointFamilyV1;
using contract::ModelDescriptorV1;
using contract::ProviderCapabilitiesV1;
using contract::ProviderDescriptorV1;

// Every preset descriptor gets this one provider-level set: streaming, tools, parallel tool calls
// and prompt cache usage. Each curated preset model carries its own set from kPresetModels.
constexpr ProviderCapabilitiesV1 kPresetCapabilities = capabilities_from_letters("STP-----C");
constexpr ProviderCapabilitiesV1 kAnthropicCapabilities = capabilities_from_letters("STPV---RC");
constexpr ProviderCapabilitiesV1 kGeminiCapabilities = capabilities_from_letters("STPVAFORC");

constexpr std::string_view kClaudeAliases[] = {"claude"};
constexpr std::string_view kGoogleAliases[] = {"google"};

// One native family row. The slug doubles as the provider id in the descriptor and as the key that
// curated_native_models selects on.
struct NativeFamily {
  std::string_view slug;
  std::span<const std::string_view> aliases;  // also the other accepted names
  EndpointFamilyV1 family;
  std::string_view base_url;
  ProviderCapabilitiesV1 capabilities;
};

// Only "gemini" and "anthropic" have curated models. Cohere and Ollama descriptors list none,
// because curated_native_models returns empty for their slugs.
constexpr NativeFamily kNativeFamilies[] = {
    {"anthropic", kClaudeAliases, EndpointFamilyV1::AnthropicMessages, kAnthropicBaseUrl, kAnthropicCapabilities},
    {"gemini", kGoogleAliases, EndpointFamilyV1::GeminiGenerateContent, kGeminiBaseUrl, kGeminiCapabilities},
    {"cohere", {}, EndpointFamilyV1::CohereChat, kCohereBaseUrl, capabilities_from_letters("STPV----C")},
    {"ollama", {}, EndpointFamilyV1::OllamaChat, kOllamaBaseUrl, capabilities_from_letters("STPV--O--")},
};

// Rows are id, display name, max input tokens and max output tokens. An empty brace in the last
// field means no published output limit.
constexpr ModelRow kGeminiModels[] = {
    {"gemini-3-pro", "Gemini 3 Pro", 1'048'576, 65'536},
    {"gemini-3-flash", "Gemini 3 Flash", 1'048'576, 65'536},
};

constexpr ModelRow kAnthropicModels[] = {
    {"claude-fable-5", "Claude Fable 5", 1'000'000, 131'072},
    {"claude-opus-4-8", "Claude Opus 4.8", 1'000'000, 131'072},
    {"claude-sonnet-5", "Claude Sonnet 5", 1'000'000, 131'072},
    {"claude-sonnet-4-6", "Claude Sonnet 4.6", 1'000'000, 65'536},
    {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", 200'000, 65'536},
};

// This id must equal a kAnthropicModels id byte for byte, or anthropic_model_aliases never
// attaches the alias.
constexpr std::string_view kAliasedAnthropicModel = "claude-haiku-4-5-20251001";
constexpr std::string_view kAnthropicModelAlias = "claude-haiku-4-5";

// Preset models built by the common rule, in list order per slug; each row
// carries its own capability set.
struct PresetModel {
  std::string_view slug;
  ModelRow row;
  ProviderCapabilitiesV1 capabilities;
};

// Rows are grouped by slug. curated_preset_models keeps this order within each slug, and slugs
// without rows get no curated models.
constexpr PresetModel kPresetModels[] = {
    {"openai", {"gpt-5", "GPT-5", 400'000, 128'000}, capabilities_from_letters("STPV--ORC")},
    {"openai", {"gpt-5-chat-latest", "GPT-5 Chat", 128'000, 16'384}, capabilities_from_letters("STPV--ORC")},
    {"groq", {"llama-3.3-70b-versatile", "Llama 3.3 70B Versatile", 131'072, 32'768}, capabilities_from_letters("STP------")},
    {"cerebras", {"llama-3.3-70b", "Llama 3.3 70B", 131'072, {}}, capabilities_from_letters("STP------")},
    {"xai", {"grok-4-1-fast", "Grok 4.1 Fast", 2'000'000, {}}, capabilities_from_letters("STPV---R-")},
    {"xai", {"grok-4", "Grok 4", 256'000, {}}, capabilities_from_letters("STPV---R-")},
    {"mistral", {"mistral-large-latest", "Mistral Large", 131'072, {}}, capabilities_from_letters("STP---O--")},
    {"mistral", {"codestral-latest", "Codestral", 262'144, {}}, capabilities_from_letters("STP------")},
    {"deepseek", {"deepseek-chat", "DeepSeek Chat", 131'072, 8'192}, capabilities_from_letters("STP-----C")},
    {"deepseek", {"deepseek-reasoner", "DeepSeek Reasoner", 131'072, 65'536}, capabilities_from_letters("S------RC")},
    {"zai", {"glm-4.6", "GLM-4.6", 204'800, 131'072}, capabilities_from_letters("STP----R-")},
    {"zai", {"glm-4.5-air", "GLM-4.5 Air", 131'072, {}}, capabilities_from_letters("STP----R-")},
    {"qwen", {"qwen3-max", "Qwen3 Max", 262'144, 65'536}, capabilities_from_letters("STP------")},
    {"qwen", {"qwen3-coder-plus", "Qwen3 Coder Plus", 1'048'576, 65'536}, capabilities_from_letters("STP------")},
};

constexpr std::string_view kKimiK3 = "kimi-k3";
constexpr std::string_view kKimiK3Efforts[] = {"low", "high", "max"};

// kimi-k3 is not built by the common rule: its endpoint is the moonshot
// preset's model base URL, and it publishes the reasoning efforts that the
// Kimi K3 request rules accept instead of a display name.
ModelDescriptorV1 kimi_k3_descriptor(const CompatPreset& moonshot) {
  // The efforts are published as a JSON array of strings under "reasoning_effort_values" in place
  // of the display_name extension.
  json::Array efforts;
  for (std::string_view effort : kKimiK3Efforts) efforts.emplace_back(effort);
  json::Object extensions;
  extensions.set("reasoning_effort_values", json::Value(std::move(efforts)));
  return ModelDescriptorV1{
      .id = std::string(kKimiK3),
      .max_input_tokens = 1'048'576,
      .default_temperature = 1.0,
      .capabilities = capabilities_from_letters("STPV---R-"),
      .endpoint_url = std::string(compat_preset_base_url(moonshot, kKimiK3)),
      .extensions = std::move(extensions),
  };
}

std::vector<ModelDescriptorV1> curated_preset_models(const CompatPreset& preset) {
  std::vector<ModelDescriptorV1> models;
  // kimi-k3 is listed first for moonshot, ahead of any kPresetModels rows for that slug.
  if (preset.slug == "moonshot") models.push_back(kimi_k3_descriptor(preset));
  for (const PresetModel& m : kPresetModels) {
    if (m.slug == preset.slug) models.push_back(model_row_to_descriptor(m.capabilities, m.row));
  }
  return models;
}

std::vector<std::string> to_strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

}  // namespace

std::optional<ProviderDescriptorV1> describe_provider(std::string_view name) {
  // Presets win over native families. A preset slug or alias equal to a native name would hide the
  // native family.
  if (auto preset = describe_compat_preset(name)) return preset;
  const std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty()) return std::nullopt;
  const std::string folded = ascii_lowercase(trimmed);
  for (const NativeFamily& row : kNativeFamilies) {
    // Same folding as find_compat_preset. "Claude " and "CLAUDE" both select the anthropic row.
    const bool matches = row.slug == folded || std::ranges::find(row.aliases, folded) != row.aliases.end();
    if (!matches) continue;
    return ProviderDescriptorV1{
        .slug = std::string(row.slug),
        .aliases = to_strings(row.aliases),
        .endpoint_family = row.family,
        .base_url = std::string(row.base_url),
        .capabilities = row.capabilities,
        .models = curated_native_models(row.slug),
    };
  }
  return std::nullopt;
}

std::optional<ProviderDescriptorV1> describe_compat_preset(std::string_view name) {
  const CompatPreset* preset = find_compat_preset(name);
  if (preset == nullptr) return std::nullopt;
  json::Object extensions;
  // Both extensions are always present, as empty objects for rows with no such options.
  extensions.set("endpoint_options", json::Value(string_pairs_to_json_object(preset->endpoint_options)));
  extensions.set("header_options", json::Value(string_pairs_to_json_object(preset->header_options)));
  return ProviderDescriptorV1{
      .slug = std::string(preset->slug),
      .aliases = to_strings(preset->aliases),
      .endpoint_family = EndpointFamilyV1::OpenAiChatCompletions,
      .base_url = std::string(preset->base_url),
      .capabilities = kPresetCapabilities,
      .models = curated_preset_models(*preset),
      .extensions = std::move(extensions),
  };
}

std::vector<ModelDescriptorV1> curated_native_models(std::string_view slug) {
  std::vector<ModelDescriptorV1> models;
  if (slug == "gemini") {
    for (const ModelRow& row : kGeminiModels) models.push_back(model_row_to_descriptor(kGeminiCapabilities, row));
  } else if (slug == "anthropic") {
    for (const ModelRow& row : kAnthropicModels) models.push_back(anthropic_model_aliases(kAnthropicCapabilities, row));
  }
  return models;
}

ModelDescriptorV1 build_model_descriptor(std::string_view id, std::string_view display_name,
                                         std::uint64_t max_input_tokens,
                                         std::optional<std::uint64_t> max_output_tokens,
                                         const ProviderCapabilitiesV1& capabilities) {
  json::Object extensions;
  extensions.set("display_name", json::Value(display_name));
  return ModelDescriptorV1{
      .id = std::string(id),
      .max_input_tokens = max_input_tokens,
      .max_output_tokens = max_output_tokens,
      .default_temperature = 1.0,
      .capabilities = capabilities,
      .extensions = std::move(extensions),
  };
}

ModelDescriptorV1 model_row_to_descriptor(const ProviderCapabilitiesV1& capabilities, const ModelRow& row) {
  return build_model_descriptor(row.id, row.display_name, row.max_input_tokens, row.max_output_tokens, capabilities);
}

ModelDescriptorV1 anthropic_model_aliases(const ProviderCapabilitiesV1& capabilities, const ModelRow& row) {
  ModelDescriptorV1 model = model_row_to_descriptor(capabilities, row);
  // Only the one dated Haiku id receives an alias. Every other row keeps an empty alias list.
  if (row.id == kAliasedAnthropicModel) model.aliases.emplace_back(kAnthropicModelAlias);
  return model;
}

std::pair<std::string, json::Value> string_pair_to_json_entry(const StringPair& pair) {
  return {std::string(pair.first), json::Value(pair.second)};
}

// Reserving up front covers every pair. Later pairs set the same key again, so a duplicate name
// leaves one member.
json::Object string_pairs_to_json_object(std::span<const StringPair> pairs) {
  json::Object object;
  object.reserve(pairs.size());
  for (const StringPair& pair : pairs) {
    auto [key, value] = string_pair_to_json_entry(pair);
    object.set(std::move(key), std::move(value));
  }
  return object;
}

}  // namespace korvel::codecs
