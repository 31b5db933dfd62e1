/*
 * Tests the pretty printers for JSON values and schemas by rendering each input into a string and
 * comparing the whole text. Value tests cover string escaping, the split between float and integer
 * numbers, and the nested layout with its key order. Schema tests cover the fixed keyword order,
 * boolean and empty schemas, and unset members. The `pretty` overloads are the only way the tests
 * call the writers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "korvel/schema/schema.h"

namespace korvel::schema {
namespace {

// Starts from an empty string, so the result holds only this value's text and can be compared
// whole.
std::string pretty(const json::Value& value) {
  std::string out;
  write_pretty_value(out, value);
  return out;
}

// Same as the value overload, through the schema writer.
std::string pretty(const Schema& schema) {
  std::string out;
  write_pretty_schema(out, schema);
  return out;
}

TEST(PrettyValue, StringEscapes) {
  struct Case {
    std::string_view text;
    std::string_view printed;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"para one\n\npara two", R"("para one\n\npara two")"},
      // DEL, the solidus and non-ASCII characters are written raw.
      {"\x7f/", "\"\x7f/\""},
      {"caf\xC3\xA9 \xE2\x80\x94 \xE2\x80\xA6 \xE2\x80\xA8", "\"caf\xC3\xA9 \xE2\x80\x94 \xE2\x80\xA6 \xE2\x80\xA8\""},
  };
  // Streaming the expected text after a failure names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(pretty(json::Value(c.text)), c.printed) << c.printed;
}

// A float always keeps a fractional part, so from_f64(1.0) prints "1.0" and not "1". Values built
// by from_u64 and from_i64 print bare and exact at the uint64 and int64 extremes. The int64
// minimum is written as -9223372036854775807LL - 1 because the literal 9223372036854775808 does
// not fit in long long.
TEST(PrettyValue, NumbersKeepTheirClass) {
  struct Case {
    json::Value value;
    std::string_view printed;
  } cases[] = {
      {json::Value::from_f64(0.0), "0.0"},
      {json::Value::from_f64(1.0), "1.0"},
      {json::Value::from_f64(-2.0), "-2.0"},
      {json::Value::from_f64(0.5), "0.5"},
      {json::Value::from_f64(0.1), "0.1"},
      {json::Value::from_f64(123456.789), "123456.789"},
      {json::Value::from_u64(0), "0"},
      {json::Value::from_u64(1), "1"},
      {json::Value::from_u64(18446744073709551615ULL), "18446744073709551615"},
      {json::Value::from_i64(-9223372036854775807LL - 1), "-9223372036854775808"},
      {json::Value(true), "true"},
      {json::Value(false), "false"},
      {json::Value(nullptr), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(pretty(c.value), c.printed) << c.printed;
}

// Members print sorted by key, not in insertion order. "_" sorts before "a", and "A" before "z",
// since the comparison is by byte. Each level indents two more spaces, and an empty container
// prints as {} or [] on one line. The output has no final line feed.
TEST(PrettyValue, LayoutAndKeyOrder) {
  json::Object inner{{"z", json::Value::from_u64(1)}, {"A", json::Value(json::Array{})}};
  json::Object outer{{"b", json::Value(std::move(inner))},
                     {"a", json::Value(json::Array{json::Value("x"), json::Value(json::Object{})})},
                     {"_", json::Value(nullptr)}};
  EXPECT_EQ(pretty(json::Value(std::move(outer))),
            "{\n"
            "  \"_\": null,\n"
            "  \"a\": [\n"
            "    \"x\",\n"
            "    {}\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"A\": [],\n"
            "    \"z\": 1\n"
            "  }\n"
            "}");
  EXPECT_EQ(pretty(json::Value(json::Object{})), "{}");
  EXPECT_EQ(pretty(json::Value(json::Array{})), "[]");
}

// Keywords print in the printer's fixed order whatever order they were set in. The required names
// are sorted ("_a" before "b"), but enum keeps its given order ("b", "a"). Extensions print after
// $ref, sorted by name, and definitions print last. minimum prints as the float 1.0 and minLength
// as the integer 1.
TEST(PrettySchema, KeywordsPrintInTheirFixedOrder) {
  // Set in reverse of the print order.
  SchemaObject s;
  s.definitions.emplace("D", Schema::boolean(false));
  s.extensions.set("x-b", json::Value::from_u64(2));
  s.extensions.set("x-a", json::Value::from_u64(1));
  s.ref = "#/definitions/D";
  s.additional_properties = Schema::boolean(false);
  s.properties.emplace("b", Schema());
  s.properties.emplace("_a", Schema());
  s.required = {"b", "_a"};
  s.min_length = 1;
  s.minimum = 1.0;
  s.one_of = SchemaList{Schema()};
  s.const_value = json::Value("1");
  s.enum_values = std::vector<json::Value>{json::Value("b"), json::Value("a")};
  s.format = "date-time";
  s.type = TypeKeyword{{"string", "null"}, true};
  s.default_value = json::Value(nullptr);
  s.description = "d";
  s.title = "T";
  s.id = "https://example.invalid/x";
  s.schema_uri = "http://json-schema.org/draft-07/schema#";
  EXPECT_EQ(pretty(Schema(std::move(s))),
            R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "$id": "https://example.invalid/x",
  "title": "T",
  "description": "d",
  "default": null,
  "type": [
    "string",
    "null"
  ],
  "format": "date-time",
  "enum": [
    "b",
    "a"
  ],
  "const": "1",
  "oneOf": [
    true
  ],
  "minimum": 1.0,
  "minLength": 1,
  "required": [
    "_a",
    "b"
  ],
  "properties": {
    "_a": true,
    "b": true
  },
  "additionalProperties": false,
  "$ref": "#/definitions/D",
  "x-a": 1,
  "x-b": 2,
  "definitions": {
    "D": false
  }
})");
}

// A default Schema prints as true, and SchemaObject{} as {}. A false deprecated flag and cleared
// examples or required lists add nothing, so an object with only those set still prints {}.
TEST(PrettySchema, EmptyAndBooleanSchemas) {
  EXPECT_EQ(pretty(Schema()), "true");
  EXPECT_EQ(pretty(Schema::boolean(false)), "false");
  EXPECT_EQ(pretty(Schema(SchemaObject{})), "{}");
  // Unset collections and flags print nothing.
  SchemaObject s;
  s.deprecated = false;
  s.examples.clear();
  s.required.clear();
  EXPECT_EQ(pretty(Schema(std::move(s))), "{}");
}

}  // namespace
}  // namespace korvel::schema
