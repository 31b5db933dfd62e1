/*
 * Checks the provider catalogue, which turns a provider name into a ProviderDescriptorV1 with
 * endpoint family, base URL, capabilities, aliases, curated models and extensions. Capabilities
 * are written as nine-letter strings with one position per field and decoded by
 * capabilities_from_letters. Expected values are compared either as structs or as JSON through the
 * contract writers wrapped by the helpers below. kCurated lists every expected curated model, and
 * the descriptor tests check the catalogue against it and against the compat preset table, so all
 * three must change together.
 */
#include "korvel/codecs/provider_catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace korvel::codecs {
namespace {

using contract::EndpointFamilyV1;
using contract::ModelDescriptorV1;
using contract::ProviderDescriptorV1;

std::string provider_json(const ProviderDescriptorV1& d) {
  // Each contract writer appends to the string, so every helper starts from an empty one to get
  // exactly one JSON value.
  std::string out;
  contract::write_provider_descriptor_json(out, d);
  return out;
}

std::string model_json(const ModelDescriptorV1& m) {
  std::string out;
  contract::write_model_descriptor_json(out, m);
  return out;
}

// Lets expected JSON embed the capabilities object for a letter string without spelling out its
// fields.
std::string caps_json(std::string_view letters) {
  std::string out;
  contract::write_capabilities_json(out, capabilities_from_letters(letters));
  return out;
}

TEST(CapabilitiesFromLetters, LettersInFieldOrder) {
  // Each position sets one field in order and a dash leaves it false, so STPV---RC sets streaming,
  // tools, parallel_tool_calls, vision, reasoning and prompt_cache_usage.
  EXPECT_EQ(capabilities_from_letters("STPV---RC"),
            (contract::ProviderCapabilitiesV1{.streaming = true,
                                              .tools = true,
                                              .parallel_tool_calls = true,
                                              .vision = true,
                                              .reasoning = true,
                                              .prompt_cache_usage = true}));
  // All dashes compare equal to a default-constructed capabilities struct.
  EXPECT_EQ(capabilities_from_letters("---------"), contract::ProviderCapabilitiesV1{});
  EXPECT_EQ(capabilities_from_letters("S------RC"),
            (contract::ProviderCapabilitiesV1{.streaming = true, .reasoning = true, .prompt_cache_usage = true}));
}

// Every curated model of the catalogue, in list order per slug.
struct CuratedRow {
  std::string_view slug;
  std::string_view id;
  std::string_view display_name;  // empty: none (kimi-k3)
  // max_input is always present, while max_output may be absent and then must be absent in the
  // descriptor too.
  std::uint64_t max_input;
  std::optional<std::uint64_t> max_output;
  // Nine-letter string decoded by capabilities_from_letters.
  std::string_view capabilities;
};

// Rows for one slug must stay in the catalogue's list order, because the test groups rows by slug
// and compares them by position.
const std::vector<CuratedRow> kCurated = {
    {"gemini", "gemini-3-pro", "Gemini 3 Pro", 1048576, 65536, "STPVAFORC"},
    {"gemini", "gemini-3-flash", "Gemini 3 Flash", 1048576, 65536, "STPVAFORC"},
    {"anthropic", "claude-fable-5", "Claude Fable 5", 1000000, 131072, "STPV---RC"},
    {"anthropic", "claude-opus-4-8", "Claude Opus 4.8", 1000000, 131072, "STPV---RC"},
    {"anthropic", "claude-sonnet-5", "Claude Sonnet 5", 1000000, 131072, "STPV---RC"},
    {"anthropic", "claude-sonnet-4-6", "Claude Sonnet 4.6", 1000000, 65536, "STPV---RC"},
    {"anthropic", "claude-haiku-4-5-20251001", "Claude Haiku 4.5", 200000, 65536, "STPV---RC"},
    {"openai", "gpt-5", "GPT-5", 400000, 128000, "STPV--ORC"},
    {"openai", "gpt-5-chat-latest", "GPT-5 Chat", 128000, 16384, "STPV--ORC"},
    {"moonshot", "kimi-k3", "", 1048576, std::nullopt, "STPV---R-"},
    {"groq", "llama-3.3-70b-versatile", "Llama 3.3 70B Versatile", 131072, 32768, "STP------"},
    {"cerebras", "llama-3.3-70b", "Llama 3.3 70B", 131072, std::nullopt, "STP------"},
    {"xai", "grok-4-1-fast", "Grok 4.1 Fast", 2000000, std::nullopt, "STPV---R-"},
    {"xai", "grok-4", "Grok 4", 256000, std::nullopt, "STPV---R-"},
    {"mistral", "mistral-large-latest", "Mistral Large", 131072, std::nullopt, "STP---O--"},
    {"mistral", "codestral-latest", "Codestral", 262144, std::nullopt, "STP------"},
    {"deepseek", "deepseek-chat", "DeepSeek Chat", 131072, 8192, "STP-----C"},
    {"deepseek", "deepseek-reasoner", "DeepSeek Reasoner", 131072, 65536, "S------RC"},
    {"zai", "glm-4.6", "GLM-4.6", 204800, 131072, "STP----R-"},
    {"zai", "glm-4.5-air", "GLM-4.5 Air", 131072, std::nullopt, "STP----R-"},
    {"qwen", "qwen3-max", "Qwen3 Max", 262144, 65536, "STP------"},
    {"qwen", "qwen3-coder-plus", "Qwen3 Coder Plus", 1048576, 65536, "STP------"},
};

TEST(Catalogue, TwentyTwoCuratedModelsInListOrder) {
  ASSERT_EQ(kCurated.size(), 22u);
  // The map groups rows per slug while keeping their list order within the slug; order across
  // slugs does not matter.
  std::map<std::string_view, std::vector<const CuratedRow*>> by_slug;
  for (const CuratedRow& row : kCurated) by_slug[row.slug].push_back(&row);
  std::size_t total = 0;
  for (const auto& [slug, rows] : by_slug) {
    SCOPED_TRACE(slug);
    const auto descriptor = describe_provider(slug);
    ASSERT_TRUE(descriptor.has_value());
    ASSERT_EQ(descriptor->models.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const ModelDescriptorV1& m = descriptor->models[i];
      const CuratedRow& row = *rows[i];
      SCOPED_TRACE(row.id);
      EXPECT_EQ(m.id, row.id);
      EXPECT_EQ(m.max_input_tokens, row.max_input);
      EXPECT_EQ(m.max_output_tokens, row.max_output);
      // Every curated model has a default temperature of exactly 1.0.
      EXPECT_EQ(m.default_temperature, 1.0);
      EXPECT_EQ(m.capabilities, capabilities_from_letters(row.capabilities));
      // A row with a display name must carry exactly that one extension and no endpoint URL; the
      // row without one is checked in KimiK3ByItsOwnRule.
      if (!row.display_name.empty()) {
        json::Object ext;
        ext.set("display_name", json::Value(row.display_name));
        EXPECT_EQ(m.extensions, ext);
        EXPECT_FALSE(m.endpoint_url.has_value());
      }
      // Only the dated haiku id gets an alias: the same id without its date suffix.
      if (row.id == "claude-haiku-4-5-20251001") {
        EXPECT_EQ(m.aliases, std::vector<std::string>{"claude-haiku-4-5"});
      } else {
        EXPECT_TRUE(m.aliases.empty());
      }
      ++total;
    }
  }
  // The count confirms each kCurated row was compared exactly once.
  EXPECT_EQ(total, 22u);
  // These providers resolve but have no curated list, so their model lists are empty.
  for (std::string_view slug : {"cohere", "ollama", "together", "fireworks", "openrouter", "dunmere"}) {
    EXPECT_TRUE(describe_provider(slug)->models.empty()) << slug;
  }
}

TEST(Catalogue, KimiK3ByItsOwnRule) {
  // An alias resolves to the canonical slug and is listed in aliases.
  const auto d = describe_provider("kimi");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->slug, "moonshot");
  EXPECT_EQ(d->aliases, std::vector<std::string>{"kimi"});
  const CompatPreset& moonshot = *find_compat_preset("moonshot");
  EXPECT_EQ(d->base_url, moonshot.base_url);
  ASSERT_EQ(d->models.size(), 1u);
  const std::string international(compat_preset_base_url(moonshot, "kimi-k3"));
  EXPECT_NE(international, d->base_url);
  // The descriptor keeps the row's default base URL, while the model carries its own endpoint_url
  // from compat_preset_base_url, reasoning-effort values instead of a display name, and no
  // max_output_tokens.
  EXPECT_EQ(model_json(d->models[0]),
            R"({"id":"kimi-k3","max_input_tokens":1048576,"default_temperature":1.0,"capabilities":)" +
                caps_json("STPV---R-") + R"(,"endpoint_url":")" + international +
                R"(","extensions":{"reasoning_effort_values":["low","high","max"]}})");
}

TEST(Catalogue, NativeNamesTrimmedAndFolded) {
  // Native names are trimmed of ASCII and Unicode whitespace and ASCII case is folded; native
  // descriptors carry no extensions.
  for (std::string_view name : {"anthropic", "claude", "Claude", "  ANTHROPIC  ", "\tclaude\xC2\xA0"}) {
    const auto d = describe_provider(name);
    ASSERT_TRUE(d.has_value()) << name;
    EXPECT_EQ(d->slug, "anthropic");
    EXPECT_EQ(d->aliases, std::vector<std::string>{"claude"});
    EXPECT_EQ(d->endpoint_family, EndpointFamilyV1::AnthropicMessages);
    EXPECT_EQ(d->models.size(), 5u);
    EXPECT_TRUE(d->extensions.empty());
  }
  // A capitalised alias reaches the other native row, whose base URL ends in /v1beta.
  const auto google = describe_provider("Google");
  ASSERT_TRUE(google.has_value());
  EXPECT_EQ(google->slug, "gemini");
  EXPECT_EQ(google->endpoint_family, EndpointFamilyV1::GeminiGenerateContent);
  EXPECT_EQ(google->models.size(), 2u);
  EXPECT_TRUE(google->base_url.starts_with("https://"));
  EXPECT_TRUE(google->base_url.ends_with("/v1beta"));
}

TEST(Catalogue, CohereAndOllamaDescriptors) {
  // Descriptors without curated models or extensions write neither a models nor an extensions key,
  // and the writer fixes the field order these strings pin.
  EXPECT_EQ(provider_json(*describe_provider("cohere")),
            std::string(R"({"schema_version":"1","slug":"cohere","endpoint_family":"cohere_chat","base_url":")") +
                std::string(kCohereBaseUrl) + R"(","capabilities":)" + caps_json("STPV----C") + "}");
  EXPECT_EQ(provider_json(*describe_provider(" OLLAMA")),
            std::string(R"({"schema_version":"1","slug":"ollama","endpoint_family":"ollama_chat","base_url":")") +
                std::string(kOllamaBaseUrl) + R"(","capabilities":)" + caps_json("STPV--O--") + "}");
  EXPECT_EQ(kOllamaBaseUrl, "http://localhost:11434");
  const auto ollama = describe_provider("ollama");
  EXPECT_FALSE(ollama->capabilities.prompt_cache_usage);
  EXPECT_TRUE(ollama->capabilities.structured_output);
  const auto cohere = describe_provider("cohere");
  EXPECT_TRUE(cohere->capabilities.prompt_cache_usage);
  EXPECT_FALSE(cohere->capabilities.structured_output);
}

TEST(Catalogue, PresetDescriptorsCarryBothOptionObjects) {
  // Preset descriptors always carry both endpoint_options and header_options objects, written
  // empty when the preset row has none.
  EXPECT_EQ(provider_json(*describe_provider("openrouter")),
            R"({"schema_version":"1","slug":"openrouter","endpoint_family":"openai_chat_completions","base_url":")" +
                std::string(find_compat_preset("openrouter")->base_url) + R"(","capabilities":)" +
                caps_json("STP-----C") +
                R"(,"extensions":{"endpoint_options":{},"header_options":{"site_name":"X-Title","site_url":"HTTP-Referer"}}})");
  EXPECT_EQ(provider_json(*describe_provider("dunmere")),
            R"({"schema_version":"1","slug":"dunmere","endpoint_family":"openai_chat_completions","base_url":"http://127.0.0.1:8080/v1","capabilities":)" +
                caps_json("STP-----C") + R"(,"extensions":{"endpoint_options":{},"header_options":{}}})");
  // This preset has two curated models yet still has both option objects empty.
  const auto openai = describe_provider("OpenAI");
  ASSERT_TRUE(openai.has_value());
  EXPECT_EQ(openai->models.size(), 2u);
  std::string ext;
  json::write_object(ext, openai->extensions);
  EXPECT_EQ(ext, R"({"endpoint_options":{},"header_options":{}})");

  // Every preset has the same family and capability set, whatever its models.
  for (const CompatPreset& row : COMPAT_PRESETS) {
    const auto d = describe_provider(row.slug);
    ASSERT_TRUE(d.has_value()) << row.slug;
    EXPECT_EQ(d->endpoint_family, EndpointFamilyV1::OpenAiChatCompletions);
    EXPECT_EQ(d->capabilities, capabilities_from_letters("STP-----C"));
    EXPECT_EQ(d->base_url, row.base_url);
    // Only the alias count is compared here; the names are pinned in the preset table test.
    EXPECT_EQ(d->aliases.size(), row.aliases.size());
    EXPECT_EQ(d->extensions.size(), 2u);
  }
}

// Option objects are written with keys sorted by name, not in table order: standard, coding,
// china, china-coding becomes china, china-coding, coding, standard.
TEST(Catalogue, OptionObjectsSortedByName) {
  std::string zai;
  // Lookup by an alias gives the same option objects as lookup by the slug.
  json::write_object(zai, *describe_provider("zhipu")->extensions.find("endpoint_options")->as_object());
  const CompatPreset& z = *find_compat_preset("zai");
  EXPECT_EQ(zai, R"({"china":")" + std::string(z.endpoint_options[2].second) + R"(","china-coding":")" +
                     std::string(z.endpoint_options[3].second) + R"(","coding":")" +
                     std::string(z.endpoint_options[1].second) + R"(","standard":")" + std::string(z.base_url) +
                     R"("})");
  const json::Object qwen = string_pairs_to_json_object(find_compat_preset("qwen")->endpoint_options);
  std::vector<std::string> keys;
  for (const auto& [k, v] : qwen) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"coding", "portal", "standard"}));

  // Input order b, a comes out as a, b, and an empty span gives an empty object.
  const StringPair two[] = {{"b", "2"}, {"a", "1"}};
  std::string out;
  json::write_object(out, string_pairs_to_json_object(two));
  EXPECT_EQ(out, R"({"a":"1","b":"2"})");
  EXPECT_TRUE(string_pairs_to_json_object({}).empty());
  // A single pair becomes its key and a JSON string value.
  const auto entry = string_pair_to_json_entry({"site_url", "HTTP-Referer"});
  EXPECT_EQ(entry.first, "site_url");
  EXPECT_EQ(entry.second, json::Value("HTTP-Referer"));
}

TEST(Catalogue, UnknownNamesGiveNone) {
  // Inner spaces, a model id in place of a provider, a control character, or a name that is empty
  // or all whitespace once trimmed all find nothing.
  for (std::string_view name : {"bedrock", "", "   ", "\xC2\xA0", "anthro pic", "gemini-pro", "claude\x01"}) {
    EXPECT_FALSE(describe_provider(name).has_value()) << name;
  }
  // describe_compat_preset covers only the preset table, so a native name gives nothing while a
  // trimmed, case-folded alias still resolves.
  EXPECT_FALSE(describe_compat_preset("anthropic").has_value());
  EXPECT_TRUE(describe_compat_preset(" Kimi ").has_value());
}

TEST(CuratedNativeModels, ExactSlugsOnly) {
  // Unlike describe_provider, this takes only exact lowercase native slugs, with no trimming,
  // folding or aliases; native providers without a curated list and preset slugs get nothing.
  EXPECT_EQ(curated_native_models("gemini").size(), 2u);
  EXPECT_EQ(curated_native_models("anthropic").size(), 5u);
  EXPECT_TRUE(curated_native_models("Gemini").empty());
  EXPECT_TRUE(curated_native_models(" gemini").empty());
  EXPECT_TRUE(curated_native_models("claude").empty());
  EXPECT_TRUE(curated_native_models("cohere").empty());
  EXPECT_TRUE(curated_native_models("openai").empty());
}

TEST(ModelRowConversions, AnthropicAliasRule) {
  const auto caps = capabilities_from_letters("STPV---RC");
  // The alias is added only when the id equals the dated haiku id byte for byte; the display name
  // goes into extensions.
  EXPECT_EQ(model_json(anthropic_model_aliases(caps, {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", 200000, 65536})),
            R"({"id":"claude-haiku-4-5-20251001","aliases":["claude-haiku-4-5"],"max_input_tokens":200000,)"
            R"("max_output_tokens":65536,"default_temperature":1.0,"capabilities":)" +
                caps_json("STPV---RC") + R"(,"extensions":{"display_name":"Claude Haiku 4.5"}})");
  EXPECT_TRUE(anthropic_model_aliases(caps, {"claude-sonnet-4-6", "Claude Sonnet 4.6", 1000000, 65536}).aliases.empty());
  // Byte-for-byte: a prefix or a suffix of the id is another model.
  EXPECT_TRUE(anthropic_model_aliases(caps, {"claude-haiku-4-5-2025100", "x", 1, 1}).aliases.empty());
  EXPECT_TRUE(anthropic_model_aliases(caps, {"claude-haiku-4-5-20251001 ", "x", 1, 1}).aliases.empty());
  // model_row_to_descriptor never adds aliases, even for that exact id.
  EXPECT_TRUE(model_row_to_descriptor(caps, {"claude-haiku-4-5-20251001", "x", 1, 1}).aliases.empty());
}

TEST(ModelRowConversions, GeminiRowAndBuildRule) {
  const auto caps = capabilities_from_letters("STPVAFORC");
  EXPECT_EQ(model_json(model_row_to_descriptor(caps, {"gemini-3-pro", "Gemini 3 Pro", 1048576, 65536})),
            R"({"id":"gemini-3-pro","max_input_tokens":1048576,"max_output_tokens":65536,"default_temperature":1.0,)"
            R"("capabilities":)" + caps_json("STPVAFORC") + R"(,"extensions":{"display_name":"Gemini 3 Pro"}})");
  // With no max output, max_output_tokens is omitted, and empty capabilities write the all-false
  // object. The display name is escaped when written into the extensions JSON.
  EXPECT_EQ(model_json(build_model_descriptor("m", "M \"1\"", 7, std::nullopt, {})),
            R"({"id":"m","max_input_tokens":7,"default_temperature":1.0,"capabilities":)" + caps_json("---------") +
                R"(,"extensions":{"display_name":"M \"1\""}})");
}

}  // namespace
}  // namespace korvel::codecs
