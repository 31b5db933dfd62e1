/*
 * Writes provider descriptors, model descriptors, capability sets and endpoint families as compact
 * JSON, and builds a generic value for capabilities. Two tables drive it. Endpoint family names
 * are indexed by enum value. Capability flags are paired with member pointers, so the JSON writer
 * and capabilities_to_value share one key list and order. write_provider_descriptor_json nests
 * models through write_entry_models and write_model_list, which call write_model_descriptor_json
 * per model. Optional and empty members are left out, while capabilities are always written in
 * full.
 */
#include "korvel/contract/provider_descriptors.h"

#include <array>
#include <utility>

namespace korvel::contract {
namespace {

// Indexed by the enum's underlying value, so entry order must match EndpointFamilyV1's declaration
// order.
constexpr std::array<std::string_view, 8> kEndpointFamilyNames = {
    "openai_chat_completions", "openai_responses", "anthropic_messages", "gemini_generate_content",
    "cohere_chat",             "ollama_chat",      "bedrock_converse",   "host_callback",
};

// The flags in declaration order, which is their written order.
struct CapabilityFlag {
  std::string_view key;
  // A pointer to member, read as capabilities.*member, so one loop handles every flag.
  bool ProviderCapabilitiesV1::* member;
};
// The array size must track the count of flags; a flag missing here is never written or converted.
constexpr std::array<CapabilityFlag, 9> kCapabilityFlags = {{
    {"streaming", &ProviderCapabilitiesV1::streaming},
    {"tools", &ProviderCapabilitiesV1::tools},
    {"parallel_tool_calls", &ProviderCapabilitiesV1::parallel_tool_calls},
    {"vision", &ProviderCapabilitiesV1::vision},
    {"audio_input", &ProviderCapabilitiesV1::audio_input},
    {"file_input", &ProviderCapabilitiesV1::file_input},
    {"structured_output", &ProviderCapabilitiesV1::structured_output},
    {"reasoning", &ProviderCapabilitiesV1::reasoning},
    {"prompt_cache_usage", &ProviderCapabilitiesV1::prompt_cache_usage},
}};

}  // namespace

std::string_view endpoint_family_name(EndpointFamilyV1 family) noexcept {
  // A family whose value is 2, for example, yields anthropic_messages.
  return kEndpointFamilyNames[static_cast<std::size_t>(family)];
}

void write_endpoint_family_json(std::string& out, EndpointFamilyV1 family) {
  json::write_string(out, endpoint_family_name(family));
}

void write_capabilities_json(std::string& out, const ProviderCapabilitiesV1& capabilities) {
  json::ObjectWriter obj(out);
  // Every flag is written, true or false, in table order.
  for (const CapabilityFlag& flag : kCapabilityFlags) json::write_entry_bool(obj, flag.key, capabilities.*flag.member);
  obj.close();
}

void write_model_descriptor_json(std::string& out, const ModelDescriptorV1& model) {
  json::ObjectWriter obj(out);
  json::write_entry_string(obj, "id", model.id);
  if (!model.aliases.empty()) json::write_entry_string_list(obj, "aliases", model.aliases);
  // Absent limits and temperature are skipped rather than written as null.
  if (model.max_input_tokens) json::write_entry_opt_u64(obj, "max_input_tokens", model.max_input_tokens);
  if (model.max_output_tokens) json::write_entry_opt_u64(obj, "max_output_tokens", model.max_output_tokens);
  if (model.default_temperature) json::write_entry_opt_f64(obj, "default_temperature", model.default_temperature);
  // Capabilities are written unconditionally, between the optional limits and endpoint_url.
  write_entry_capabilities(obj, "capabilities", model.capabilities);
  if (model.endpoint_url) json::write_entry_opt_string(obj, "endpoint_url", model.endpoint_url);
  if (!model.extensions.empty()) json::write_entry_json_map(obj, "extensions", model.extensions);
  obj.close();
}

void write_provider_descriptor_json(std::string& out, const ProviderDescriptorV1& provider) {
  json::ObjectWriter obj(out);
  // schema_version, slug and base_url are always written, even when empty.
  json::write_entry_string(obj, "schema_version", provider.schema_version);
  json::write_entry_string(obj, "slug", provider.slug);
  if (!provider.aliases.empty()) json::write_entry_string_list(obj, "aliases", provider.aliases);
  write_entry_endpoint_family(obj, "endpoint_family", provider.endpoint_family);
  json::write_entry_string(obj, "base_url", provider.base_url);
  write_entry_capabilities(obj, "capabilities", provider.capabilities);
  if (!provider.models.empty()) write_entry_models(obj, "models", provider.models);
  if (!provider.extensions.empty()) json::write_entry_json_map(obj, "extensions", provider.extensions);
  obj.close();
}

void write_model_list(std::string& out, std::span<const ModelDescriptorV1> models) {
  // A comma goes before each model but the first.
  out.push_back('[');
  bool first = true;
  for (const ModelDescriptorV1& model : models) {
    if (!first) out.push_back(',');
    first = false;
    write_model_descriptor_json(out, model);
  }
  out.push_back(']');
}

void write_entry_endpoint_family(json::ObjectWriter& obj, std::string_view key, EndpointFamilyV1 family) {
  obj.key(key);
  write_endpoint_family_json(obj.out(), family);
}

void write_entry_capabilities(json::ObjectWriter& obj, std::string_view key,
                              const ProviderCapabilitiesV1& capabilities) {
  obj.key(key);
  write_capabilities_json(obj.out(), capabilities);
}

void write_entry_models(json::ObjectWriter& obj, std::string_view key, std::span<const ModelDescriptorV1> models) {
  obj.key(key);
  write_model_list(obj.out(), models);
}

json::Value capabilities_to_value(const ProviderCapabilitiesV1& capabilities) {
  json::Object object;
  object.reserve(kCapabilityFlags.size());
  // Keys are set from the same table as the writer, so the two forms agree on names.
  for (const CapabilityFlag& flag : kCapabilityFlags) object.set(std::string(flag.key), capabilities.*flag.member);
  return json::Value(std::move(object));
}

}  // namespace korvel::contract
