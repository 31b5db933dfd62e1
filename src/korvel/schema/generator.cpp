/*
 * Turns named contract types into JSON Schema values and supplies the builders each type's schema
 * is assembled from. reference() gets a unique definitions name for the type from name_for(),
 * builds the definition once through inline_schema(), and returns a $ref to it. Its maps persist
 * across calls, so definitions accumulate until take_definitions() moves them out. The free
 * functions build primitive, optional, record, enum and union schemas, and a type's schema
 * operation composes them.
 */
#include "korvel/schema/generator.h"

#include <utility>

namespace korvel::schema {

// Memoised by type path, so later calls for the same path return the stored name. For example, if
// "UsageV2" is already taken by another path, the loop tries "UsageV22", then "UsageV23", and so
// on.
const std::string& ContractSchemaGenerator::name_for(const NamedType& type) {
  if (auto it = names_.find(type.path); it != names_.end()) return it->second;
  std::string name(type.name);
  // Bare names of the contract types are distinct; a clash would get a suffix.
  for (int n = 2; used_names_.contains(name); ++n) name = std::string(type.name) + std::to_string(n);
  used_names_.insert(name);
  // The returned reference points into a std::map node, which later insertions do not move.
  return names_.emplace(std::string(type.path), std::move(name)).first->second;
}

Schema ContractSchemaGenerator::reference(const NamedType& type) {
  const std::string name = name_for(type);
  // The false placeholder goes in before generation. A type whose schema reaches itself through
  // reference() then finds its name present and gets only the $ref instead of recursing without
  // end. insert_or_assign later replaces the placeholder.
  if (!definitions_.contains(name)) {
    definitions_.emplace(name, Schema::boolean(false));
    Schema generated = inline_schema(type);
    definitions_.insert_or_assign(name, std::move(generated));
  }
  SchemaObject reference;
  // With name "Rule" this yields "#/definitions/Rule".
  reference.ref = std::string(kDefinitionsPath) + name;
  return Schema(std::move(reference));
}

Schema ContractSchemaGenerator::inline_schema(const NamedType& type) {
  // Only the call that inserted the pending mark erases it. A nested inline_schema of the same
  // path therefore leaves the outer mark in place.
  auto [it, inserted] = pending_.emplace(type.path);
  Schema schema = type.type_schema(*this);
  if (inserted) pending_.erase(it);
  return schema;
}

namespace {

Schema typed(std::string_view type) {
  SchemaObject s;
  s.type = TypeKeyword::single(std::string(type));
  return Schema(std::move(s));
}

// Only the unsigned variants pass a minimum, 0.0; the others leave it unset.
Schema formatted(std::string_view type, std::string_view format, std::optional<double> minimum = std::nullopt) {
  SchemaObject s;
  s.type = TypeKeyword::single(std::string(type));
  s.format = std::string(format);
  s.minimum = minimum;
  return Schema(std::move(s));
}

}  // namespace

Schema string_schema() { return typed("string"); }
Schema boolean_schema() { return typed("boolean"); }
Schema double_schema() { return formatted("number", "double"); }
Schema int64_schema() { return formatted("integer", "int64"); }
Schema uint64_schema() { return formatted("integer", "uint64", 0.0); }
Schema uint32_schema() { return formatted("integer", "uint32", 0.0); }
Schema uint16_schema() { return formatted("integer", "uint16", 0.0); }
Schema uint_schema() { return formatted("integer", "uint", 0.0); }
Schema any_value_schema() { return Schema::boolean(true); }

Schema array_schema(Schema items) {
  SchemaObject s;
  s.type = TypeKeyword::single("array");
  s.items = ItemsKeyword{{std::move(items)}, false};
  return Schema(std::move(s));
}

Schema json_map_schema() {
  SchemaObject s;
  s.type = TypeKeyword::single("object");
  s.additional_properties = Schema::boolean(true);
  return Schema(std::move(s));
}

Schema optional_schema(Schema schema) {
  // true already accepts null, so it is returned as is. false accepts nothing, so only null
  // remains.
  if (schema.is_boolean()) return schema.boolean_value() ? schema : typed("null");
  SchemaObject& object = *schema.object();
  if (object.type) {
    // For example, {"type": "string"} becomes a list type of "string" and "null". A type already
    // admitting null is untouched, which avoids a duplicate entry.
    if (!object.type->admits("null")) {
      object.type->names.push_back("null");
      object.type->is_list = true;
    }
    return schema;
  }
  // Schemas without a type, such as a $ref, cannot take the extra name and are wrapped instead.
  SchemaObject wrapper;
  wrapper.any_of = SchemaList{std::move(schema), typed("null")};
  return Schema(std::move(wrapper));
}

RecordSchema::RecordSchema(UnknownFields unknown) {
  object_.type = TypeKeyword::single("object");
  // With allow, additionalProperties stays unset and unlisted members are accepted.
  if (unknown == UnknownFields::deny) object_.additional_properties = Schema::boolean(false);
}

RecordSchema& RecordSchema::field(std::string_view key, Schema schema, Presence presence,
                                  std::string_view description, std::optional<json::Value> default_value) {
  // The optional rule applies first, so the description and default land on the outer schema, such
  // as the anyOf wrapper around a $ref. A defaulted field is neither wrapped nor required.
  if (presence == Presence::optional) schema = optional_schema(std::move(schema));
  set_description(schema, description);
  if (default_value) set_default(schema, std::move(*default_value));
  // A repeated key replaces the earlier property schema.
  object_.properties.insert_or_assign(std::string(key), std::move(schema));
  if (presence == Presence::required) object_.required.emplace(key);
  return *this;
}

Schema RecordSchema::finish(std::string_view description) {
  // Moves object_ out, leaving the builder empty.
  Schema schema(std::move(object_));
  set_description(schema, description);
  return schema;
}

Schema string_enum(std::initializer_list<std::string_view> names, std::string_view description) {
  SchemaObject s;
  s.type = TypeKeyword::single("string");
  s.enum_values.emplace();
  for (std::string_view name : names) s.enum_values->emplace_back(name);
  Schema schema(std::move(s));
  set_description(schema, description);
  return schema;
}

Schema described_enum(std::initializer_list<DescribedName> names, std::string_view description) {
  SchemaList members;
  for (const DescribedName& value : names) {
    // Each value becomes a one-name string enum with its own description, so exactly one oneOf
    // member matches a given value.
    Schema member = string_enum({value.name});
    set_description(member, value.description);
    members.push_back(std::move(member));
  }
  SchemaObject outer;
  outer.one_of = std::move(members);
  Schema schema(std::move(outer));
  set_description(schema, description);
  return schema;
}

Schema tagged_union(std::string_view tag_key, UnknownFields unknown, std::vector<TaggedVariant> variants,
                    std::string_view description) {
  SchemaList members;
  for (TaggedVariant& variant : variants) {
    // The tag part.
    SchemaObject merged;
    merged.type = TypeKeyword::single("object");
    // Every branch requires the tag key and fixes it to its own tag, which keeps the oneOf
    // branches mutually exclusive.
    merged.required.emplace(tag_key);
    merged.properties.emplace(std::string(tag_key), string_enum({variant.tag}));
    if (!variant.description.empty()) merged.description = std::string(variant.description);
    // Merged with the field part: "additionalProperties" survives only when
    // both parts carry it.
    const SchemaObject* fields = variant.fields.object();
    if (fields) {
      merged.required.insert(fields->required.begin(), fields->required.end());
      // A variant field named like tag_key would overwrite the tag property here.
      for (const auto& [key, s] : fields->properties) merged.properties.insert_or_assign(key, s);
    }
    // Example: a variant built with RecordSchema(deny) carries additionalProperties false, which
    // is copied only when the union is also deny. With allow, or when fields is a boolean schema,
    // the branch accepts unknown members.
    if (unknown == UnknownFields::deny && fields && fields->additional_properties)
      merged.additional_properties = fields->additional_properties;
    members.push_back(Schema(std::move(merged)));
  }
  SchemaObject outer;
  outer.one_of = std::move(members);
  Schema schema(std::move(outer));
  set_description(schema, description);
  return schema;
}

Schema untagged_union(std::vector<Schema> variants) {
  SchemaObject s;
  // Variants are kept in the order given.
  s.any_of = std::move(variants);
  return Schema(std::move(s));
}

}  // namespace korvel::schema
