/*
 * Tests that the provider and model descriptor writers produce exactly the expected JSON bytes, by
 * comparing each output with a literal. The model_json and provider_json helpers run a writer into
 * a fresh document buffer. The other cases call the writers on plain strings to check appending
 * and bare values. Capabilities always appear as nine booleans. Optional fields are written only
 * when they are set, but a field that is set is written even when it is zero or empty. Extension
 * maps come out in key order, whatever the insertion order.
 */
#include "korvel/contract/provider_descriptors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvel::contract {
namespace {

// The expected capabilities object for a default ProviderCapabilitiesV1, with keys in declaration
// order. Many expectations below splice it in, because every descriptor writes capabilities even
// when no flag is set.
constexpr std::string_view kAllFalse =
    R"({"streaming":false,"tools":false,"parallel_tool_calls":false,"vision":false,"audio_input":false,)"
    R"("file_input":false,"structured_output":false,"reasoning":false,"prompt_cache_usage":false})";

// Each descriptor expectation starts at its opening brace. So the fresh buffer adds no text before
// what the writer appends, which WriteModelList confirms by getting exactly "[]".
std::string model_json(const ModelDescriptorV1& model) {
  std::string out = json::new_document_buffer();
  write_model_descriptor_json(out, model);
  return out;
}

std::string provider_json(const ProviderDescriptorV1& provider) {
  std::string out = json::new_document_buffer();
  write_provider_descriptor_json(out, provider);
  return out;
}

// The bare family value is written as a quoted JSON string, with no key around it.
TEST(EndpointFamily, EveryValueHasItsString) {
  struct Case {
    EndpointFamilyV1 family;
    std::string_view json;
  } cases[] = {
      {EndpointFamilyV1::OpenAiChatCompletions, R"("openai_chat_completions")"},
      {EndpointFamilyV1::OpenAiResponses, R"("openai_responses")"},
      {EndpointFamilyV1::AnthropicMessages, R"("anthropic_messages")"},
      {EndpointFamilyV1::GeminiGenerateContent, R"("gemini_generate_content")"},
      {EndpointFamilyV1::CohereChat, R"("cohere_chat")"},
      {EndpointFamilyV1::OllamaChat, R"("ollama_chat")"},
      {EndpointFamilyV1::BedrockConverse, R"("bedrock_converse")"},
      {EndpointFamilyV1::HostCallback, R"("host_callback")"},
  };
  // A fresh, empty string for each case, so the comparison sees only the text this call appended.
  for (const Case& c : cases) {
    std::string out;
    write_endpoint_family_json(out, c.family);
    EXPECT_EQ(out, c.json);
  }
}

// Empty braces give a default ProviderCapabilitiesV1, and designated initializers set only the
// named flags. Setting flags never drops or reorders a key.
TEST(Capabilities, AllNineAlwaysWrittenInDeclarationOrder) {
  std::string out;
  write_capabilities_json(out, {});
  EXPECT_EQ(out, kAllFalse);
  out.clear();
  write_capabilities_json(out, {.streaming = true, .tools = true});
  EXPECT_EQ(out,
            R"({"streaming":true,"tools":true,"parallel_tool_calls":false,"vision":false,"audio_input":false,)"
            R"("file_input":false,"structured_output":false,"reasoning":false,"prompt_cache_usage":false})");
  out.clear();
  write_capabilities_json(out, {.vision = true, .prompt_cache_usage = true});
  EXPECT_EQ(out,
            R"({"streaming":false,"tools":false,"parallel_tool_calls":false,"vision":true,"audio_input":false,)"
            R"("file_input":false,"structured_output":false,"reasoning":false,"prompt_cache_usage":true})");
}

// Each flag set alone must land on its own key, in both the written form
// (declaration order) and the generic form (keys ascending): a table of all
// nine catches two flags swapped or one key misspelt.
TEST(Capabilities, EachFlagAloneLandsOnItsOwnKey) {
  // The same nine keys sorted in ascending byte order, which is how json::to_json prints the value
  // that capabilities_to_value builds.
  constexpr std::string_view kSortedAllFalse =
      R"({"audio_input":false,"file_input":false,"parallel_tool_calls":false,"prompt_cache_usage":false,)"
      R"("reasoning":false,"streaming":false,"structured_output":false,"tools":false,"vision":false})";
  struct Case {
    // A pointer to a bool member lets one loop set any of the nine flags through
    // `capabilities.*c.member`.
    bool ProviderCapabilitiesV1::* member;
    std::string_view key;
  } cases[] = {
      {&ProviderCapabilitiesV1::streaming, "streaming"},
      {&ProviderCapabilitiesV1::tools, "tools"},
      {&ProviderCapabilitiesV1::parallel_tool_calls, "parallel_tool_calls"},
      {&ProviderCapabilitiesV1::vision, "vision"},
      {&ProviderCapabilitiesV1::audio_input, "audio_input"},
      {&ProviderCapabilitiesV1::file_input, "file_input"},
      {&ProviderCapabilitiesV1::structured_output, "structured_output"},
      {&ProviderCapabilitiesV1::reasoning, "reasoning"},
      {&ProviderCapabilitiesV1::prompt_cache_usage, "prompt_cache_usage"},
  };
  // Turns one key of an all-false template to true. The search includes the quotes and the colon,
  // so only that whole key matches. For example, key "vision" changes `"vision":false` into
  // `"vision":true`. If the key is absent, EXPECT_NE reports it and the text is returned
  // unchanged, so the comparison below also fails.
  const auto with_true = [](std::string_view all_false, std::string_view key) {
    std::string text(all_false);
    const std::string entry = "\"" + std::string(key) + "\":false";
    const std::size_t at = text.find(entry);
    EXPECT_NE(at, std::string::npos) << key;
    if (at != std::string::npos) text.replace(at, entry.size(), "\"" + std::string(key) + "\":true");
    return text;
  };
  for (const Case& c : cases) {
    ProviderCapabilitiesV1 capabilities;
    capabilities.*c.member = true;
    std::string out;
    write_capabilities_json(out, capabilities);
    EXPECT_EQ(out, with_true(kAllFalse, c.key)) << c.key;
    // The generic Value path is checked against the sorted template, so both serialisations must
    // agree on which key each member maps to.
    EXPECT_EQ(json::to_json(capabilities_to_value(capabilities)), with_true(kSortedAllFalse, c.key)) << c.key;
  }
}

// Absent optional fields leave no key, not even null, while capabilities are written anyway.
TEST(WriteModelDescriptor, MinimalHasIdAndCapabilitiesOnly) {
  EXPECT_EQ(model_json({.id = "m"}), std::string(R"({"id":"m","capabilities":)") + std::string(kAllFalse) + "}");
}

// Fields come out in declaration order. Extensions sit last, and their entries, including nested
// objects, are sorted by key.
TEST(WriteModelDescriptor, EveryFieldInDeclarationOrder) {
  ModelDescriptorV1 model{.id = "gpt-x",
                          .aliases = {"x", "gx"},
                          .max_input_tokens = 128000,
                          .max_output_tokens = 16384,
                          .default_temperature = 0.7,
                          .capabilities = {.streaming = true},
                          .endpoint_url = "https://e.example/v1",
                          .extensions = {}};
  // Inserted as "z" then "b", with "d" before "c" inside, yet the expected text has "b" before "z"
  // and "c" before "d".
  model.extensions.set("z", json::Value(true));
  model.extensions.set("b", json::Value(json::Object{{"d", nullptr}, {"c", json::Value::from_i64(-1)}}));
  EXPECT_EQ(model_json(model),
            R"({"id":"gpt-x","aliases":["x","gx"],"max_input_tokens":128000,"max_output_tokens":16384,)"
            R"("default_temperature":0.7,"capabilities":{"streaming":true,"tools":false,"parallel_tool_calls":false,)"
            R"("vision":false,"audio_input":false,"file_input":false,"structured_output":false,"reasoning":false,)"
            R"("prompt_cache_usage":false},"endpoint_url":"https://e.example/v1","extensions":{"b":{"c":-1,"d":null},"z":true}})");
}

// Each optional field is judged by whether it is set, not by its value. A set 0 and a set empty
// URL are written. The u64 maximum prints as all 20 digits, whole-valued doubles keep ".0", and
// NaN or infinity becomes null. endpoint_url lands after capabilities, the token limits before it.
TEST(WriteModelDescriptor, OptionalNumbersByTheirOwnPresence) {
  const std::string caps = std::string(R"("capabilities":)") + std::string(kAllFalse);
  struct Case {
    ModelDescriptorV1 model;
    std::string json;
  } cases[] = {
      {{.id = "m", .max_input_tokens = 1000}, R"({"id":"m","max_input_tokens":1000,)" + caps + "}"},
      {{.id = "m", .max_output_tokens = 0}, R"({"id":"m","max_output_tokens":0,)" + caps + "}"},
      {{.id = "m", .max_input_tokens = std::numeric_limits<std::uint64_t>::max()},
       R"({"id":"m","max_input_tokens":18446744073709551615,)" + caps + "}"},
      {{.id = "m", .default_temperature = 1.0}, R"({"id":"m","default_temperature":1.0,)" + caps + "}"},
      {{.id = "m", .default_temperature = 0.0}, R"({"id":"m","default_temperature":0.0,)" + caps + "}"},
      {{.id = "m", .default_temperature = std::nan("")}, R"({"id":"m","default_temperature":null,)" + caps + "}"},
      {{.id = "m", .default_temperature = std::numeric_limits<double>::infinity()},
       R"({"id":"m","default_temperature":null,)" + caps + "}"},
      {{.id = "m", .endpoint_url = ""}, R"({"id":"m",)" + caps + R"(,"endpoint_url":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(model_json(c.model), c.json);
}

// A descriptor that leaves schema_version unset still writes "1". The family is written through
// the same string mapping as write_endpoint_family_json.
TEST(WriteProviderDescriptor, EveryFamilyAsTheEntryValue) {
  struct Case {
    EndpointFamilyV1 family;
    std::string_view text;
  } cases[] = {
      {EndpointFamilyV1::OpenAiChatCompletions, "openai_chat_completions"},
      {EndpointFamilyV1::OpenAiResponses, "openai_responses"},
      {EndpointFamilyV1::AnthropicMessages, "anthropic_messages"},
      {EndpointFamilyV1::GeminiGenerateContent, "gemini_generate_content"},
      {EndpointFamilyV1::CohereChat, "cohere_chat"},
      {EndpointFamilyV1::OllamaChat, "ollama_chat"},
      {EndpointFamilyV1::BedrockConverse, "bedrock_converse"},
      {EndpointFamilyV1::HostCallback, "host_callback"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(provider_json({.slug = "s", .endpoint_family = c.family, .base_url = "u"}),
              R"({"schema_version":"1","slug":"s","endpoint_family":")" + std::string(c.text) +
                  R"(","base_url":"u","capabilities":)" + std::string(kAllFalse) + "}");
  }
}

// The buffer starts as "[" and the writer appends after it without clearing it. Empty strings that
// are set are written, including an empty schema_version that replaces the default "1" and an
// empty alias inside the list.
TEST(WriteProviderDescriptor, PresentEmptyStringsAreWrittenAndOutputIsAppended) {
  std::string out = "[";
  write_provider_descriptor_json(out, {.schema_version = "",
                                      .slug = "",
                                      .aliases = {""},
                                      .endpoint_family = EndpointFamilyV1::CohereChat,
                                      .base_url = ""});
  EXPECT_EQ(out, R"([{"schema_version":"","slug":"","aliases":[""],"endpoint_family":"cohere_chat",)"
                 R"("base_url":"","capabilities":)" +
                     std::string(kAllFalse) + "}");
}

// Empty aliases, models and extensions are all omitted. That leaves schema_version, slug,
// endpoint_family, base_url and capabilities.
TEST(WriteProviderDescriptor, EmptyListsAndMapsLeaveOnlyFiveKeys) {
  ProviderDescriptorV1 provider{.slug = "groq",
                                .endpoint_family = EndpointFamilyV1::OpenAiChatCompletions,
                                .base_url = "https://api.groq.com/openai/v1"};
  EXPECT_EQ(provider_json(provider),
            std::string(R"({"schema_version":"1","slug":"groq","endpoint_family":"openai_chat_completions",)"
                        R"("base_url":"https://api.groq.com/openai/v1","capabilities":)") +
                std::string(kAllFalse) + "}");
}

// Each nested model uses the model descriptor form, including its own capabilities object. Models
// come after capabilities, and extensions come last.
TEST(WriteProviderDescriptor, EveryFieldInDeclarationOrder) {
  ProviderDescriptorV1 provider{.slug = "anthropic",
                                .aliases = {"claude"},
                                .endpoint_family = EndpointFamilyV1::AnthropicMessages,
                                .base_url = "https://api.anthropic.com",
                                .capabilities = {},
                                .models = {{.id = "a"}, {.id = "b", .aliases = {"bb"}}},
                                .extensions = {}};
  provider.extensions.set("version", json::Value("2023-06-01"));
  const std::string caps(kAllFalse);
  EXPECT_EQ(provider_json(provider),
            R"({"schema_version":"1","slug":"anthropic","aliases":["claude"],"endpoint_family":"anthropic_messages",)"
            R"("base_url":"https://api.anthropic.com","capabilities":)" +
                caps + R"(,"models":[{"id":"a","capabilities":)" + caps +
                R"(},{"id":"b","aliases":["bb"],"capabilities":)" + caps +
                R"(}],"extensions":{"version":"2023-06-01"}})");
}

// An empty list writes "[]". Models keep their vector order ("z" before "a") and are not sorted by
// id.
TEST(WriteModelList, ArrayInListOrder) {
  std::string out = json::new_document_buffer();
  write_model_list(out, {});
  EXPECT_EQ(out, "[]");

  const std::vector<ModelDescriptorV1> models = {{.id = "z"}, {.id = "a", .max_output_tokens = 5}};
  out.clear();
  write_model_list(out, models);
  const std::string caps(kAllFalse);
  EXPECT_EQ(out, R"([{"id":"z","capabilities":)" + caps + R"(},{"id":"a","max_output_tokens":5,"capabilities":)" +
                     caps + "}]");
}

}  // namespace
}  // namespace korvel::contract
