// Catalogue descriptor records: what the module answers about providers and
// their curated models, with their compact JSON writers. There is no reader.
//
// Plain value types owning their strings, lists and maps. Writers are pure
// functions of the record and the caller's buffer; any thread may write any
// number of documents at once.
// Every field has a default initializer, so designated initializers may name
// only the fields they set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/json/value.h"
#include "korvel/json/writer.h"

namespace korvel::contract {

// The wire protocol family of an endpoint. The contract names eight; the
// provider access of this system has endpoints for the first six.
enum class EndpointFamilyV1 : std::uint8_t {
  OpenAiChatCompletions,  // "openai_chat_completions"
  OpenAiResponses,        // "openai_responses"
  AnthropicMessages,      // "anthropic_messages"
  GeminiGenerateContent,  // "gemini_generate_content"
  CohereChat,             // "cohere_chat"
  OllamaChat,             // "ollama_chat"
  BedrockConverse,        // "bedrock_converse"
  HostCallback,           // "host_callback"
};

// The family's snake_case string.
std::string_view endpoint_family_name(EndpointFamilyV1 family) noexcept;

// Capability flags of a provider or a model; the default is all false.
struct ProviderCapabilitiesV1 {
  bool streaming = false;
  bool tools = false;
  bool parallel_tool_calls = false;
  bool vision = false;
  bool audio_input = false;
  bool file_input = false;
  bool structured_output = false;
  bool reasoning = false;
  bool prompt_cache_usage = false;

  friend bool operator==(const ProviderCapabilitiesV1&, const ProviderCapabilitiesV1&) = default;
};

struct ModelDescriptorV1 {
  std::string id{};
  std::vector<std::string> aliases{};  // written only when not empty
  std::optional<std::uint64_t> max_input_tokens{};
  std::optional<std::uint64_t> max_output_tokens{};
  std::optional<double> default_temperature{};  // NaN or infinity is written as null
  ProviderCapabilitiesV1 capabilities{};
  std::optional<std::string> endpoint_url{};
  json::Object extensions{};  // written only when not empty

  friend bool operator==(const ModelDescriptorV1&, const ModelDescriptorV1&) = default;
};

struct ProviderDescriptorV1 {
  std::string schema_version = "1";
  std::string slug{};                  // the provider's canonical name
  std::vector<std::string> aliases{};  // written only when not empty
  EndpointFamilyV1 endpoint_family = EndpointFamilyV1::OpenAiChatCompletions;
  std::string base_url{};
  ProviderCapabilitiesV1 capabilities{};
  std::vector<ModelDescriptorV1> models{};  // written only when not empty
  json::Object extensions{};                // written only when not empty

  friend bool operator==(const ProviderDescriptorV1&, const ProviderDescriptorV1&) = default;
};

// Appends the family as a JSON string.
void write_endpoint_family_json(std::string& out, EndpointFamilyV1 family);
// Appends all nine flags, in declaration order, as one object.
void write_capabilities_json(std::string& out, const ProviderCapabilitiesV1& capabilities);
// Appends one model object; absent optionals and empty lists/maps are left out.
void write_model_descriptor_json(std::string& out, const ModelDescriptorV1& model);
// Appends one provider object; absent optionals and empty lists/maps are left out.
void write_provider_descriptor_json(std::string& out, const ProviderDescriptorV1& provider);
// Appends a JSON array of model objects in list order (`[]` when empty): the
// whole document of a provider's model list.
void write_model_list(std::string& out, std::span<const ModelDescriptorV1> models);

void write_entry_endpoint_family(json::ObjectWriter& obj, std::string_view key, EndpointFamilyV1 family);
void write_entry_capabilities(json::ObjectWriter& obj, std::string_view key,
                              const ProviderCapabilitiesV1& capabilities);
void write_entry_models(json::ObjectWriter& obj, std::string_view key, std::span<const ModelDescriptorV1> models);

// The nine flags as a generic object (so written with keys ascending).
json::Value capabilities_to_value(const ProviderCapabilitiesV1& capabilities);

}  // namespace korvel::contract
