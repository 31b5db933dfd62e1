/*
 * Builds the text of each published contract schema document from a fixed table of file names and
 * root types, and finds one by name. build_contract_schema_catalogue walks the table and hands
 * each row a fresh generator through root_schema_document, which inlines the root schema, adds
 * "$schema", a title and the gathered definitions, then rewrites reference siblings. Only the
 * usage-event row is patched with extra keywords before rendering. contract_schema_json turns the
 * requested name into a key and rebuilds the whole map on every call, so calls share no state.
 */
#include "korvel/schema/catalogue.h"

#include "korvel/schema/types.h"

namespace korvel::schema {
namespace {

struct CatalogueRow {
  std::string_view file_name;
  const NamedType& root;
};

// In generation order; each document has its own generator, so the order does
// not change any document.
const CatalogueRow kCatalogue[] = {
    {"policy-document.v1.schema.json", types::kPolicyDocumentV1},
    {"policy-decision.v1.schema.json", types::kDecision},
    {"usage-event.v1.schema.json", types::kUsageEvent},
    {"chat-request.v1.schema.json", types::kChatRequestV1},
    {"chat-response.v1.schema.json", types::kChatResponseV1},
    {"chat-stream-event.v1.schema.json", types::kChatStreamEventV1},
    {"usage-aggregate.v1.schema.json", types::kUsageAggregateV1},
    {"run-cost-tree.v1.schema.json", types::kRunCostTreeV1},
    {"provider-descriptor.v1.schema.json", types::kProviderDescriptorV1},
    {"provider-error.v1.schema.json", types::kProviderErrorV1},
    {"usage.v2.schema.json", types::kUsageV2},
};

// Compared by string equality with each row's file name, so it must match the usage-event row
// exactly or that document goes out unpatched.
constexpr std::string_view kUsageEventFile = "usage-event.v1.schema.json";

}  // namespace

Schema root_schema_document(ContractSchemaGenerator generator, const NamedType& root) {
  // take_definitions comes after inline_schema because the definitions it returns are the ones
  // gathered while generating the root.
  Schema schema = generator.inline_schema(root);
  SchemaObject& object = schema.ensure_object();
  // A title already set by the root's own schema is kept; only a missing one is filled with the
  // type's name.
  if (!object.title) object.title = std::string(root.name);
  object.schema_uri = std::string(ContractSchemaGenerator::kMetaSchema);
  object.definitions = generator.take_definitions();
  // Runs last so it also reaches the definitions just attached.
  rewrite_ref_siblings(schema);
  return schema;
}

void apply_usage_event_patch(Schema& document) {
  SchemaObject& root = document.ensure_object();
  root.id = std::string(kUsageEventSchemaId);
  root.additional_properties = Schema::boolean(false);
  // A property the generator did not emit is created as an empty object, so every patch keyword
  // below always has a place to land.
  auto property = [&root](std::string_view key) -> SchemaObject& {
    auto it = root.properties.find(key);
    if (it == root.properties.end()) it = root.properties.emplace(std::string(key), Schema(SchemaObject{})).first;
    return it->second.ensure_object();
  };
  for (std::string_view key : {"request_id", "provider", "model"}) property(key).min_length = 1;
  // The constant is the string "1", not the number 1.
  property("schema_version").const_value = json::Value("1");
  property("occurred_at").format = "date-time";
  property("attempts").minimum = 1.0;
  property("gpu_seconds").minimum = 0.0;
}

std::string render_schema_document(const Schema& document) {
  std::string out;
  write_pretty_schema(out, document);
  out.push_back('\n');
  return out;
}

SchemaCatalogue build_contract_schema_catalogue() {
  SchemaCatalogue catalogue;
  for (const CatalogueRow& row : kCatalogue) {
    // A fresh generator per row keeps definitions gathered for one document out of the next; the
    // map then orders entries by file name whatever the table order.
    Schema document = root_schema_document(ContractSchemaGenerator{}, row.root);
    if (row.file_name == kUsageEventFile) apply_usage_event_patch(document);
    catalogue.emplace(std::string(row.file_name), render_schema_document(document));
  }
  return catalogue;
}

std::string schema_catalogue_key(std::string_view name) {
  std::string key(name);
  // "usage.v2" becomes "usage.v2.schema.json", an already suffixed name is kept, and
  // "usage.v2.SCHEMA.JSON" gets the suffix appended because the check is case-sensitive.
  if (!name.ends_with(kSchemaSuffix)) key.append(kSchemaSuffix);
  return key;
}

std::optional<std::string> contract_schema_json(std::string_view name) {
  const std::string key = schema_catalogue_key(name);
  SchemaCatalogue catalogue = build_contract_schema_catalogue();
  auto it = catalogue.find(key);
  if (it == catalogue.end()) return std::nullopt;
  // The text is moved out because the local map is discarded on return.
  return std::move(it->second);
}

}  // namespace korvel::schema
