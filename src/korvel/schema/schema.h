// The JSON Schema (draft-07) value model of the published contract documents,
// its pretty printer and the one rewrite applied to a finished document.
//
// A Schema is either a boolean schema or a schema object. A schema object
// holds the draft-07 keywords as typed members; whatever order they are set
// in, they print in one fixed keyword order (see write_schema). Maps
// ("properties", "definitions", ...) and "required" keep their keys in
// ascending byte order; lists keep the order in which members were added.
//
// Plain values: they own everything, copy deeply and compare by value. No
// locks; one thread builds a document at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/json/value.h"

namespace korvel::schema {

struct SchemaObject;

class Schema {
 public:
  // The boolean schema true: accepts any value.
  Schema() : boolean_(true) {}
  static Schema boolean(bool value) {
    Schema s;
    s.boolean_ = value;
    return s;
  }
  Schema(SchemaObject object);

  Schema(const Schema& other);
  Schema(Schema&& other) noexcept = default;
  Schema& operator=(const Schema& other);
  Schema& operator=(Schema&& other) noexcept = default;
  ~Schema();

  bool is_boolean() const noexcept { return object_ == nullptr; }
  // The boolean value; meaningful only when is_boolean().
  bool boolean_value() const noexcept { return boolean_; }
  // The object, or nullptr for a boolean schema.
  const SchemaObject* object() const noexcept { return object_.get(); }
  SchemaObject* object() noexcept { return object_.get(); }

  // The object, turning a boolean schema into one first: true becomes the
  // empty object, false becomes {"not": {}} (so adding an annotation keeps
  // what the schema accepts).
  SchemaObject& ensure_object();

  friend bool operator==(const Schema& a, const Schema& b);

 private:
  bool boolean_ = true;
  std::unique_ptr<SchemaObject> object_;
};

using SchemaList = std::vector<Schema>;
// Keyed maps print in ascending byte order of the key; std::string compares
// its chars as unsigned bytes.
using SchemaMap = std::map<std::string, Schema, std::less<>>;

// "type": one name ("string") or a list of names (["string", "null"]).
struct TypeKeyword {
  std::vector<std::string> names;
  bool is_list = false;

  static TypeKeyword single(std::string name) { return {{std::move(name)}, false}; }
  bool admits(std::string_view name) const noexcept;
  friend bool operator==(const TypeKeyword&, const TypeKeyword&) = default;
};

// "items": one schema for every element, or one per position.
struct ItemsKeyword {
  SchemaList schemas;
  bool is_list = false;
  friend bool operator==(const ItemsKeyword&, const ItemsKeyword&) = default;
};

// The keywords of a schema object, declared in print order. A keyword that is
// not set (nullopt, false, or empty where noted) is not printed.
struct SchemaObject {
  std::optional<std::string> schema_uri;       // "$schema" (document root only)
  std::optional<std::string> id;               // "$id"
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<json::Value> default_value;    // printed also when null
  bool deprecated = false;                     // printed when true
  bool read_only = false;                      // "readOnly", printed when true
  bool write_only = false;                     // "writeOnly", printed when true
  std::vector<json::Value> examples;           // printed when not empty
  std::optional<TypeKeyword> type;
  std::optional<std::string> format;
  std::optional<std::vector<json::Value>> enum_values;  // "enum"
  std::optional<json::Value> const_value;               // "const"
  std::optional<SchemaList> all_of;
  std::optional<SchemaList> any_of;
  std::optional<SchemaList> one_of;
  std::optional<Schema> not_schema;   // "not"
  std::optional<Schema> if_schema;    // "if"
  std::optional<Schema> then_schema;  // "then"
  std::optional<Schema> else_schema;  // "else"
  std::optional<double> multiple_of;
  std::optional<double> maximum;
  std::optional<double> exclusive_maximum;
  std::optional<double> minimum;
  std::optional<double> exclusive_minimum;
  std::optional<std::uint32_t> max_length;
  std::optional<std::uint32_t> min_length;
  std::optional<std::string> pattern;
  std::optional<ItemsKeyword> items;
  std::optional<Schema> additional_items;
  std::optional<std::uint32_t> max_items;
  std::optional<std::uint32_t> min_items;
  std::optional<bool> unique_items;
  std::optional<Schema> contains;
  std::optional<std::uint32_t> max_properties;
  std::optional<std::uint32_t> min_properties;
  std::set<std::string, std::less<>> required;  // printed when not empty
  SchemaMap properties;                         // printed when not empty
  SchemaMap pattern_properties;                 // printed when not empty
  std::optional<Schema> additional_properties;
  std::optional<Schema> property_names;
  std::optional<std::string> ref;  // "$ref"
  json::Object extensions;         // any other keyword, keys ascending
  SchemaMap definitions;           // document root only; printed when not empty

  friend bool operator==(const SchemaObject&, const SchemaObject&) = default;
};

// Sets "description" (an empty text leaves the schema unchanged) or
// "default", turning a boolean schema into an object first.
void set_description(Schema& schema, std::string_view description);
void set_default(Schema& schema, json::Value value);

// The reference-siblings rewrite, applied to `schema` and every schema inside
// it (inner ones first): an object that holds "$ref" next to any other
// keyword loses the "$ref" and gets {"$ref": same} appended to its "allOf".
// An object holding "$ref" alone is left as it is. A document root's
// "definitions" are rewritten too.
void rewrite_ref_siblings(Schema& schema);

// Appends `schema` in the pretty layout: every member on its own line,
// indented two spaces per level, `"key": value`, members separated by ",";
// empty objects and arrays as {} and []. `level` is the nesting level of the
// value itself (0 for a document).
void write_pretty_schema(std::string& out, const Schema& schema, int level = 0);
// A generic JSON value in the same layout: object keys ascending, strings
// escaped as the compact writer does (control characters escaped, everything
// else raw UTF-8), floats in shortest form with ".0" on whole numbers.
void write_pretty_value(std::string& out, const json::Value& value, int level = 0);

}  // namespace korvel::schema
