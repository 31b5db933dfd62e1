// The schema generator of one published document, and the building blocks
// that every per-type schema is made of: field schemas of the primitive
// types, the optional rule, records, enumerations and unions.
//
// A ContractSchemaGenerator lives for one document: it hands out references
// to named contract types, generating each type's definition the first time
// the document needs it, and gives up the gathered definitions at the end.
// It is used by one thread and never shared between documents.
#pragma once

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/json/value.h"
#include "korvel/schema/schema.h"

namespace korvel::schema {

class ContractSchemaGenerator;

// A named contract type: its type path ("korvel_core::chat::UsageV2"), its
// bare name ("UsageV2") and the operation that builds its own schema.
struct NamedType {
  std::string_view path;
  std::string_view name;
  Schema (*type_schema)(ContractSchemaGenerator& generator);
};

class ContractSchemaGenerator {
 public:
  static constexpr std::string_view kDefinitionsPath = "#/definitions/";
  static constexpr std::string_view kMetaSchema = "http://json-schema.org/draft-07/schema#";

  // {"$ref": "#/definitions/<name>"} for `type`. The first time the type is
  // met its definition is generated (a placeholder false stands in while it
  // is, so a type that reaches itself gets only the reference).
  Schema reference(const NamedType& type);

  // The type's own schema, generated in place (not entered in the
  // definitions) while the type is marked pending.
  Schema inline_schema(const NamedType& type);

  // Moves the gathered definitions out.
  SchemaMap take_definitions() { return std::move(definitions_); }

 private:
  const std::string& name_for(const NamedType& type);

  SchemaMap definitions_;
  std::map<std::string, std::string, std::less<>> names_;  // type path -> definitions name
  std::set<std::string, std::less<>> used_names_;
  std::set<std::string, std::less<>> pending_;  // type paths being generated
};

// Field schemas of the primitive field types.
Schema string_schema();
Schema boolean_schema();
Schema double_schema();
Schema int64_schema();
Schema uint64_schema();  // unsigned integers carry "minimum": 0.0
Schema uint32_schema();
Schema uint16_schema();
Schema uint_schema();  // the unsigned machine-size integer, format "uint"
Schema any_value_schema();  // true
Schema array_schema(Schema items);
Schema json_map_schema();  // {"type": "object", "additionalProperties": true}

// The optional rule: true stays true; false becomes {"type": "null"}; a
// "type" gains "null" unless it admits null already; a schema without "type"
// becomes {"anyOf": [schema, {"type": "null"}]}.
Schema optional_schema(Schema schema);

// How a record field is present.
enum class Presence {
  required,   // listed in "required"
  optional,   // may be absent or null: the optional rule applies, not required
  defaulted,  // filled when absent on reading: not required
};

// Whether a record or union rejects members it does not list.
enum class UnknownFields { allow, deny };

// Builds an object schema field by field, in declaration order.
class RecordSchema {
 public:
  explicit RecordSchema(UnknownFields unknown = UnknownFields::allow);

  // Adds a property: the field schema (the optional rule applied for an
  // optional field), its description and default when given, and the key in
  // "required" for a required field.
  RecordSchema& field(std::string_view key, Schema schema, Presence presence = Presence::required,
                      std::string_view description = {}, std::optional<json::Value> default_value = std::nullopt);

  // The finished schema, with the type's own description when not empty.
  // Moves the fields out: call once, last.
  Schema finish(std::string_view description = {});

 private:
  SchemaObject object_;
};

// An enumeration of names without descriptions: {"type": "string", "enum": [...]}.
Schema string_enum(std::initializer_list<std::string_view> names, std::string_view description = {});

struct DescribedName {
  std::string_view name;
  std::string_view description;
};
// An enumeration whose every value has a description: "oneOf" of one-value
// string enumerations, each with its description; the type's description on
// the outer schema.
Schema described_enum(std::initializer_list<DescribedName> names, std::string_view description);

struct TaggedVariant {
  std::string_view tag;
  std::string_view description;  // empty: none
  Schema fields;                 // the variant's fields as built by RecordSchema
};
// A union tagged by `tag_key`: "oneOf" of one object per variant, each the
// merge of the tag part and the variant's fields.
Schema tagged_union(std::string_view tag_key, UnknownFields unknown, std::vector<TaggedVariant> variants,
                    std::string_view description = {});

// An untagged union: {"anyOf": [the variants in order]}.
Schema untagged_union(std::vector<Schema> variants);

}  // namespace korvel::schema
