/*
 * Implements deep copying, equality and boolean-to-object promotion for Schema, plus the
 * annotation setters, the reference-siblings rewrite and the pretty printer. The rewrite visits
 * every nested schema slot before it looks at an object's own "$ref", so inner schemas are already
 * rewritten when the outer comparison runs. Printing goes from write_pretty_schema to
 * write_schema_object, whose member helpers skip unset keywords. Every object and array goes
 * through a PrettyContainer, which owns the brackets, separators, line breaks and indentation, so
 * the helpers only write keys and values.
 */
#include "korvel/schema/schema.h"

#include <algorithm>

#include "korvel/json/writer.h"

namespace korvel::schema {

// An object schema leaves boolean_ at true; is_boolean() tests only object_, so the flag is
// ignored while an object is present.
Schema::Schema(SchemaObject object) : boolean_(true), object_(std::make_unique<SchemaObject>(std::move(object))) {}

// Deep copy: the SchemaObject is copied through its own copy constructor, which copies each nested
// Schema in turn, so the two trees share no object.
Schema::Schema(const Schema& other)
    : boolean_(other.boolean_), object_(other.object_ ? std::make_unique<SchemaObject>(*other.object_) : nullptr) {}

Schema& Schema::operator=(const Schema& other) {
  if (this != &other) {
    // The deep copy is built first, so *this stays untouched if copying throws; the defaulted move
    // assignment then swaps in the copy and its unique_ptr deletes the old object.
    Schema copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Schema::~Schema() = default;

// A schema that already holds an object is returned as it is. boolean_ is not reset after
// promotion, but is_boolean() now reports false, so the stale flag is never read.
SchemaObject& Schema::ensure_object() {
  if (!object_) {
    SchemaObject object;
    // The inner {} accepts every value, so "not" of it rejects every value, just as false did.
    if (!boolean_) object.not_schema = Schema(SchemaObject{});
    object_ = std::make_unique<SchemaObject>(std::move(object));
  }
  return *object_;
}

bool operator==(const Schema& a, const Schema& b) {
  // A boolean and an object never compare equal, even when they accept the same values: true
  // differs from {} and false differs from {"not": {}}. Two booleans compare by their flag only.
  if (a.is_boolean() || b.is_boolean()) return a.is_boolean() && b.is_boolean() && a.boolean_ == b.boolean_;
  // Both sides are objects here. The defaulted SchemaObject equality compares every keyword and
  // reaches nested Schemas through this operator.
  return *a.object_ == *b.object_;
}

// The match is exact and case-sensitive; a single "type" and a one-element list admit the same
// names.
bool TypeKeyword::admits(std::string_view name) const noexcept {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void set_description(Schema& schema, std::string_view description) {
  if (description.empty()) return;
  schema.ensure_object().description = std::string(description);
}

void set_default(Schema& schema, json::Value value) { schema.ensure_object().default_value = std::move(value); }

namespace {

// Absent lists and optional slots are skipped, and an empty map is simply not iterated.
void rewrite_list(std::optional<SchemaList>& list) {
  if (list)
    for (Schema& s : *list) rewrite_ref_siblings(s);
}

void rewrite_one(std::optional<Schema>& schema) {
  if (schema) rewrite_ref_siblings(*schema);
}

void rewrite_map(SchemaMap& map) {
  for (auto& [key, s] : map) rewrite_ref_siblings(s);
}

}  // namespace

void rewrite_ref_siblings(Schema& schema) {
  SchemaObject* object = schema.object();
  if (!object) return;
  // Children come first: every member that can hold a Schema is visited before this object's own
  // "$ref" is examined. extensions holds plain JSON values and is not walked.
  rewrite_list(object->all_of);
  rewrite_list(object->any_of);
  rewrite_list(object->one_of);
  rewrite_one(object->not_schema);
  rewrite_one(object->if_schema);
  rewrite_one(object->then_schema);
  rewrite_one(object->else_schema);
  if (object->items)
    for (Schema& s : object->items->schemas) rewrite_ref_siblings(s);
  rewrite_one(object->additional_items);
  rewrite_one(object->contains);
  rewrite_map(object->properties);
  rewrite_map(object->pattern_properties);
  rewrite_one(object->additional_properties);
  rewrite_one(object->property_names);
  rewrite_map(object->definitions);

  if (!object->ref) return;
  SchemaObject ref_only;
  ref_only.ref = object->ref;
  // Every other keyword of ref_only is at its default, so equality holds only when nothing else is
  // set; a true flag such as deprecated, or a non-empty examples list, counts as a sibling too.
  // Example: {"$ref": "#/definitions/A", "description": "d"} becomes {"description": "d", "allOf":
  // [{"$ref": "#/definitions/A"}]}.
  if (*object == ref_only) return;
  SchemaObject reference;
  reference.ref = std::move(object->ref);
  // Moving out of the optional leaves it engaged with a moved-from string, so this reset is what
  // actually drops "$ref" from the output.
  object->ref.reset();
  // An existing allOf keeps its members and the reference is appended last.
  if (!object->all_of) object->all_of.emplace();
  object->all_of->push_back(Schema(std::move(reference)));
}

namespace {

// Two spaces per level, so level 3 appends six spaces.
void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Opens "{" or "[" lazily, so that a container without members prints as
// "{}" or "[]", and puts every member on its own indented line.
class PrettyContainer {
 public:
  // Nothing is written until the first member or close(), because the opening bracket's placement
  // depends on whether the container turns out empty.
  PrettyContainer(std::string& out, int level, char open, char close)
      : out_(out), level_(level), open_(open), close_(close) {}

  // Starts an object member: separator, indentation, `"key": `.
  void key(std::string_view key) {
    element();
    json::write_string(out_, key);
    out_.append(": ");
  }
  // Starts an array element: separator and indentation.
  void element() {
    // The first member writes the pending opening bracket; each later member writes the comma that
    // ends the previous one. Trace at level 0: "{", newline, two spaces, "\"type\": \"object\"",
    // then close() adds a newline and "}".
    out_.append(first_ ? std::string_view{&open_, 1} : std::string_view{","});
    out_.push_back('\n');
    first_ = false;
    indent(out_, level_ + 1);
  }
  void close() {
    // No member was written, so the bracket is still pending and the result is {} or [] on the
    // current line.
    if (first_) {
      out_.push_back(open_);
    } else {
      out_.push_back('\n');
      indent(out_, level_);
    }
    out_.push_back(close_);
  }
  // This is the level passed for a member's own value, so nested containers indent one step
  // deeper.
  int inner() const noexcept { return level_ + 1; }

 private:
  std::string& out_;
  int level_;
  char open_;
  char close_;
  bool first_ = true;
};

void write_schema_list(std::string& out, const SchemaList& list, int level) {
  PrettyContainer array(out, level, '[', ']');
  for (const Schema& s : list) {
    array.element();
    write_pretty_schema(out, s, array.inner());
  }
  array.close();
}

void write_value_list(std::string& out, const std::vector<json::Value>& list, int level) {
  PrettyContainer array(out, level, '[', ']');
  for (const json::Value& v : list) {
    array.element();
    write_pretty_value(out, v, array.inner());
  }
  array.close();
}

void write_schema_map(std::string& out, const SchemaMap& map, int level) {
  PrettyContainer object(out, level, '{', '}');
  for (const auto& [key, s] : map) {
    object.key(key);
    write_pretty_schema(out, s, object.inner());
  }
  object.close();
}

// A non-list with exactly one name prints as a bare string. Any other shape, including a non-list
// with zero or several names, prints as an array.
void write_type(std::string& out, const TypeKeyword& type, int level) {
  if (!type.is_list && type.names.size() == 1) {
    json::write_string(out, type.names.front());
    return;
  }
  PrettyContainer array(out, level, '[', ']');
  for (const std::string& name : type.names) {
    array.element();
    json::write_string(out, name);
  }
  array.close();
}

// The member helpers share one rule: an unset optional, an empty map or a false flag writes
// nothing, not even the key, so no separator is emitted for it.
void write_string_member(PrettyContainer& obj, std::string& out, std::string_view key,
                         const std::optional<std::string>& value) {
  if (!value) return;
  obj.key(key);
  json::write_string(out, *value);
}

void write_number_member(PrettyContainer& obj, std::string& out, std::string_view key,
                         const std::optional<double>& value) {
  if (!value) return;
  obj.key(key);
  json::write_f64(out, *value);
}

void write_count_member(PrettyContainer& obj, std::string& out, std::string_view key,
                        const std::optional<std::uint32_t>& value) {
  if (!value) return;
  obj.key(key);
  json::write_u64(out, *value);
}

void write_schema_member(PrettyContainer& obj, std::string& out, std::string_view key,
                         const std::optional<Schema>& value) {
  if (!value) return;
  obj.key(key);
  write_pretty_schema(out, *value, obj.inner());
}

void write_list_member(PrettyContainer& obj, std::string& out, std::string_view key,
                       const std::optional<SchemaList>& value) {
  if (!value) return;
  obj.key(key);
  write_schema_list(out, *value, obj.inner());
}

void write_map_member(PrettyContainer& obj, std::string& out, std::string_view key, const SchemaMap& value) {
  if (value.empty()) return;
  obj.key(key);
  write_schema_map(out, value, obj.inner());
}

void write_flag_member(PrettyContainer& obj, std::string& out, std::string_view key, bool value) {
  if (!value) return;
  obj.key(key);
  out.append("true");
}

// The order of these calls is the output order; moving a call moves that keyword in every printed
// document. Nested values use inner, which is one level deeper than this object.
void write_schema_object(std::string& out, const SchemaObject& s, int level) {
  PrettyContainer obj(out, level, '{', '}');
  const int inner = obj.inner();
  write_string_member(obj, out, "$schema", s.schema_uri);
  write_string_member(obj, out, "$id", s.id);
  write_string_member(obj, out, "title", s.title);
  write_string_member(obj, out, "description", s.description);
  if (s.default_value) {
    obj.key("default");
    write_pretty_value(out, *s.default_value, inner);
  }
  write_flag_member(obj, out, "deprecated", s.deprecated);
  write_flag_member(obj, out, "readOnly", s.read_only);
  write_flag_member(obj, out, "writeOnly", s.write_only);
  if (!s.examples.empty()) {
    obj.key("examples");
    write_value_list(out, s.examples, inner);
  }
  if (s.type) {
    obj.key("type");
    write_type(out, *s.type, inner);
  }
  write_string_member(obj, out, "format", s.format);
  if (s.enum_values) {
    obj.key("enum");
    write_value_list(out, *s.enum_values, inner);
  }
  if (s.const_value) {
    obj.key("const");
    write_pretty_value(out, *s.const_value, inner);
  }
  write_list_member(obj, out, "allOf", s.all_of);
  write_list_member(obj, out, "anyOf", s.any_of);
  write_list_member(obj, out, "oneOf", s.one_of);
  write_schema_member(obj, out, "not", s.not_schema);
  write_schema_member(obj, out, "if", s.if_schema);
  write_schema_member(obj, out, "then", s.then_schema);
  write_schema_member(obj, out, "else", s.else_schema);
  write_number_member(obj, out, "multipleOf", s.multiple_of);
  write_number_member(obj, out, "maximum", s.maximum);
  write_number_member(obj, out, "exclusiveMaximum", s.exclusive_maximum);
  write_number_member(obj, out, "minimum", s.minimum);
  write_number_member(obj, out, "exclusiveMinimum", s.exclusive_minimum);
  write_count_member(obj, out, "maxLength", s.max_length);
  write_count_member(obj, out, "minLength", s.min_length);
  write_string_member(obj, out, "pattern", s.pattern);
  if (s.items) {
    obj.key("items");
    // The per-position form prints as an array even with one element. The single form prints
    // schemas[0], and at() throws std::out_of_range if schemas is empty.
    if (s.items->is_list)
      write_schema_list(out, s.items->schemas, inner);
    else
      write_pretty_schema(out, s.items->schemas.at(0), inner);
  }
  write_schema_member(obj, out, "additionalItems", s.additional_items);
  write_count_member(obj, out, "maxItems", s.max_items);
  write_count_member(obj, out, "minItems", s.min_items);
  // Unlike the bool flags above, a set false is kept and printed.
  if (s.unique_items) {
    obj.key("uniqueItems");
    out.append(*s.unique_items ? "true" : "false");
  }
  write_schema_member(obj, out, "contains", s.contains);
  write_count_member(obj, out, "maxProperties", s.max_properties);
  write_count_member(obj, out, "minProperties", s.min_properties);
  if (!s.required.empty()) {
    obj.key("required");
    // required is a std::set, so each name prints once, in ascending order.
    PrettyContainer array(out, inner, '[', ']');
    for (const std::string& name : s.required) {
      array.element();
      json::write_string(out, name);
    }
    array.close();
  }
  write_map_member(obj, out, "properties", s.properties);
  write_map_member(obj, out, "patternProperties", s.pattern_properties);
  write_schema_member(obj, out, "additionalProperties", s.additional_properties);
  write_schema_member(obj, out, "propertyNames", s.property_names);
  write_string_member(obj, out, "$ref", s.ref);
  // Extensions print between "$ref" and "definitions", in json::Object's iteration order.
  for (const auto& [key, value] : s.extensions) {
    obj.key(key);
    write_pretty_value(out, value, inner);
  }
  write_map_member(obj, out, "definitions", s.definitions);
  obj.close();
}

}  // namespace

void write_pretty_schema(std::string& out, const Schema& schema, int level) {
  // A boolean schema ignores level, as do the scalar cases of write_pretty_value.
  if (const SchemaObject* object = schema.object()) {
    write_schema_object(out, *object, level);
  } else {
    out.append(schema.boolean_value() ? "true" : "false");
  }
}

void write_pretty_value(std::string& out, const json::Value& value, int level) {
  switch (value.kind()) {
    case json::Kind::null: out.append("null"); return;
    case json::Kind::boolean: out.append(*value.as_bool() ? "true" : "false"); return;
    // Each *_unchecked accessor is reached only under its matching kind case.
    case json::Kind::unsigned_int: json::write_u64(out, value.u64_unchecked()); return;
    case json::Kind::negative_int: json::write_i64(out, value.neg_unchecked()); return;
    case json::Kind::floating: json::write_f64(out, value.f64_unchecked()); return;
    case json::Kind::string: json::write_string(out, *value.as_string()); return;
    case json::Kind::array: write_value_list(out, *value.as_array(), level); return;
    case json::Kind::object: {
      PrettyContainer obj(out, level, '{', '}');
      for (const auto& [key, member] : *value.as_object()) {
        obj.key(key);
        write_pretty_value(out, member, obj.inner());
      }
      obj.close();
      return;
    }
  }
}

}  // namespace korvel::schema
