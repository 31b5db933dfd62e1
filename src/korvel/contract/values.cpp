// Generic-value forms of the request records that encoders embed as free-form
// JSON and the schema catalogue publishes as defaults.
#include <array>
#include <utility>

#include "korvel/contract/records.h"

namespace korvel::contract {
namespace {

// Pairs each JSON key with the metadata member it reads, so one loop handles every optional string
// field.
struct MetadataField {
  std::string_view key;
  std::optional<std::string> RequestMetadataV1::* member;
};
constexpr std::array<MetadataField, 10> kMetadataFields = {{
    {"session_id", &RequestMetadataV1::session_id},
    {"virtual_key_id", &RequestMetadataV1::virtual_key_id},
    {"subject_id", &RequestMetadataV1::subject_id},
    {"group_id", &RequestMetadataV1::group_id},
    {"route", &RequestMetadataV1::route},
    {"idempotency_key", &RequestMetadataV1::idempotency_key},
    {"run_id", &RequestMetadataV1::run_id},
    {"step_id", &RequestMetadataV1::step_id},
    {"parent_id", &RequestMetadataV1::parent_id},
    {"trace_context", &RequestMetadataV1::trace_context},
}};

}  // namespace

// Name and parameters are always set; description and strict are set only when present, so an
// absent field has no key rather than a null.
json::Value tool_definition_to_value(const ToolDefinitionV1& tool) {
  json::Object object;
  object.set("name", json::Value(tool.name));
  if (tool.description) object.set("description", json::Value(*tool.description));
  object.set("parameters", tool.parameters);
  // Presence decides, not the value: strict set to false is still written as false.
  if (tool.strict) object.set("strict", json::Value(*tool.strict));
  return json::Value(std::move(object));
}

json::Value request_metadata_to_value(const RequestMetadataV1& metadata) {
  json::Object object;
  for (const MetadataField& field : kMetadataFields) {
    // Absent fields are skipped, so metadata with nothing set gives an empty object.
    if (const auto& value = metadata.*field.member) object.set(std::string(field.key), json::Value(*value));
  }
  return json::Value(std::move(object));
}

}  // namespace korvel::contract
