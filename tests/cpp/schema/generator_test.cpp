/*
 * Tests the building blocks of contract schemas: primitive field schemas, the optional rule,
 * annotations on boolean schemas, record and enumeration builders, tagged unions, the
 * ContractSchemaGenerator that turns NamedType entries into "#/definitions/" references, and the
 * rewrite of "$ref" siblings into allOf. Every expectation is checked against write_pretty_schema
 * output with spaces and line feeds removed, so it also fixes the order in which keywords are
 * written: description, default, type, then the rest.
 */
#include "korvel/schema/generator.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::schema {
namespace {

std::string pretty(const Schema& schema) {
  std::string out;
  write_pretty_schema(out, schema);
  return out;
}

// Compact one-line form of the pretty output, for short expectations.
std::string flat(const Schema& schema) {
  std::string out;
  // Spaces inside string values are dropped too, so expectations use strings whose spaces do not
  // matter, such as "Described.".
  for (char c : pretty(schema))
    if (c != '\n' && c != ' ') out.push_back(c);
  return out;
}

// A bare "$ref" object with no siblings, pointing into "#/definitions/".
Schema reference_to(std::string_view name) {
  SchemaObject s;
  s.ref = "#/definitions/" + std::string(name);
  return Schema(std::move(s));
}

// Unsigned formats carry "minimum": 0.0, written as a double, while signed and floating formats
// have no bound; any value is the boolean schema true.
TEST(FieldSchemas, Primitives) {
  EXPECT_EQ(flat(string_schema()), R"({"type":"string"})");
  EXPECT_EQ(flat(boolean_schema()), R"({"type":"boolean"})");
  EXPECT_EQ(flat(double_schema()), R"({"type":"number","format":"double"})");
  EXPECT_EQ(flat(int64_schema()), R"({"type":"integer","format":"int64"})");
  EXPECT_EQ(flat(uint64_schema()), R"({"type":"integer","format":"uint64","minimum":0.0})");
  EXPECT_EQ(flat(uint32_schema()), R"({"type":"integer","format":"uint32","minimum":0.0})");
  EXPECT_EQ(flat(uint16_schema()), R"({"type":"integer","format":"uint16","minimum":0.0})");
  EXPECT_EQ(flat(uint_schema()), R"({"type":"integer","format":"uint","minimum":0.0})");
  EXPECT_EQ(flat(any_value_schema()), "true");
  EXPECT_EQ(flat(array_schema(string_schema())), R"({"type":"array","items":{"type":"string"}})");
  EXPECT_EQ(flat(json_map_schema()), R"({"type":"object","additionalProperties":true})");
}

// true stays true, false becomes a null-only schema, a single type gains "null" in a type array,
// and a "$ref", which cannot take a type list, is wrapped in anyOf with a null schema.
TEST(OptionalRule, EveryShape) {
  EXPECT_EQ(flat(optional_schema(Schema::boolean(true))), "true");
  EXPECT_EQ(flat(optional_schema(Schema::boolean(false))), R"({"type":"null"})");
  EXPECT_EQ(flat(optional_schema(uint64_schema())),
            R"({"type":["integer","null"],"format":"uint64","minimum":0.0})");
  EXPECT_EQ(flat(optional_schema(array_schema(string_schema()))),
            R"({"type":["array","null"],"items":{"type":"string"}})");
  // Already admitting null: unchanged, also when applied twice.
  EXPECT_EQ(flat(optional_schema(optional_schema(string_schema()))), R"({"type":["string","null"]})");
  EXPECT_EQ(flat(optional_schema(reference_to("Effect"))),
            R"({"anyOf":[{"$ref":"#/definitions/Effect"},{"type":"null"}]})");
}

// Annotating a boolean schema turns it into object form: true becomes {} plus the annotation and
// false becomes {"not":{}} plus it, while an empty description leaves true as it was.
TEST(Annotations, BooleanSchemasBecomeObjects) {
  Schema any;
  set_default(any, json::Value(nullptr));
  EXPECT_EQ(flat(any), R"({"default":null})");
  Schema never = Schema::boolean(false);
  set_description(never, "no");
  EXPECT_EQ(flat(never), R"({"description":"no","not":{}})");
  Schema unchanged;
  set_description(unchanged, "");
  EXPECT_EQ(flat(unchanged), "true");
}

// Only fields with the default presence are required, and required and properties are both sorted
// by name ("messages" before "model"). Optional fields gain "null" in their type, defaulted ones
// keep their schema, and the record description is written first.
TEST(Records, RequiredOnlyWhenNeitherOptionalNorDefaulted) {
  Schema record = RecordSchema()
                      .field("model", string_schema())
                      .field("messages", array_schema(string_schema()))
                      .field("seed", int64_schema(), Presence::optional)
                      .field("tools", array_schema(string_schema()), Presence::defaulted)
                      .field("version", string_schema(), Presence::defaulted, "v", json::Value("1"))
                      .finish("Record.");
  EXPECT_EQ(flat(record),
            R"({"description":"Record.","type":"object","required":["messages","model"],"properties":{)"
            R"("messages":{"type":"array","items":{"type":"string"}},"model":{"type":"string"},)"
            R"("seed":{"type":["integer","null"],"format":"int64"},)"
            R"("tools":{"type":"array","items":{"type":"string"}},)"
            R"("version":{"description":"v","default":"1","type":"string"}}})");
  EXPECT_EQ(flat(RecordSchema().finish()), R"({"type":"object"})");
  EXPECT_EQ(flat(RecordSchema(UnknownFields::deny).finish()), R"({"type":"object","additionalProperties":false})");
}

// string_enum keeps the given order ("b" before "a"); described_enum makes one single-value string
// enum per entry, each with its own description, under oneOf.
TEST(Enumerations, PlainAndDescribed) {
  EXPECT_EQ(flat(string_enum({"b", "a"})), R"({"type":"string","enum":["b","a"]})");
  EXPECT_EQ(flat(described_enum({{"x", "X."}, {"y", "Y."}}, "Both.")),
            R"({"description":"Both.","oneOf":[{"description":"X.","type":"string","enum":["x"]},)"
            R"({"description":"Y.","type":"string","enum":["y"]}]})");
}

// Each variant's tag becomes a required single-value enum merged into its fields and sorted with
// them ("kind" before "z", "a" before "role"), while variants keep their input order.
// UnknownFields::allow omits "additionalProperties".
TEST(TaggedUnion, MergesTagAndFields) {
  std::vector<TaggedVariant> variants;
  variants.push_back({"b", "Bee.", RecordSchema(UnknownFields::deny).field("z", string_schema()).finish()});
  variants.push_back({"a", {}, RecordSchema(UnknownFields::deny).finish()});
  EXPECT_EQ(flat(tagged_union("kind", UnknownFields::deny, std::move(variants))),
            R"({"oneOf":[{"description":"Bee.","type":"object","required":["kind","z"],"properties":{)"
            R"("kind":{"type":"string","enum":["b"]},"z":{"type":"string"}},"additionalProperties":false},)"
            R"({"type":"object","required":["kind"],"properties":{"kind":{"type":"string","enum":["a"]}},)"
            R"("additionalProperties":false}]})");

  std::vector<TaggedVariant> open;
  open.push_back({"t", {}, RecordSchema().field("a", string_schema(), Presence::optional).finish()});
  EXPECT_EQ(flat(tagged_union("role", UnknownFields::allow, std::move(open), "U.")),
            R"({"description":"U.","oneOf":[{"type":"object","required":["role"],"properties":{)"
            R"("a":{"type":["string","null"]},"role":{"type":"string","enum":["t"]}}}]})");
}

// A type that reaches itself through a list, and a type referenced twice.
Schema leaf_schema(ContractSchemaGenerator&) { return string_enum({"x"}); }
// Paths differ while bare names may clash: the bare name becomes the definition key.
const NamedType kLeaf{"test::Leaf", "Leaf", leaf_schema};
// Declared ahead so kNode can point at it while node_schema itself refers to kNode through
// children.
Schema node_schema(ContractSchemaGenerator& g);
const NamedType kNode{"test::Node", "Node", node_schema};
Schema node_schema(ContractSchemaGenerator& g) {
  return RecordSchema()
      .field("leaf", g.reference(kLeaf))
      .field("again", g.reference(kLeaf), Presence::defaulted, "Described.")
      .field("children", array_schema(g.reference(kNode)), Presence::defaulted)
      .finish();
}
// Same bare name, another path.
const NamedType kOtherLeaf{"other::Leaf", "Leaf", leaf_schema};

// reference() always returns a "$ref" and builds the definition only on first sight, so Node
// reaching itself through children ends instead of recursing. A second type with the bare name
// "Leaf" but another path gets "Leaf2", leaving three definitions. The description beside "$ref"
// in "again" stays a sibling here, since no rewrite is applied.
TEST(Generator, DefinitionsAreGeneratedOnceAndSelfReferencesGetTheReference) {
  ContractSchemaGenerator g;
  EXPECT_EQ(flat(g.reference(kNode)), R"({"$ref":"#/definitions/Node"})");
  EXPECT_EQ(flat(g.reference(kNode)), R"({"$ref":"#/definitions/Node"})");
  EXPECT_EQ(flat(g.reference(kOtherLeaf)), R"({"$ref":"#/definitions/Leaf2"})");
  SchemaMap definitions = g.take_definitions();
  ASSERT_EQ(definitions.size(), 3u);
  EXPECT_EQ(flat(definitions.at("Leaf")), R"({"type":"string","enum":["x"]})");
  EXPECT_EQ(flat(definitions.at("Leaf2")), R"({"type":"string","enum":["x"]})");
  EXPECT_EQ(flat(definitions.at("Node")),
            R"({"type":"object","required":["leaf"],"properties":{)"
            R"("again":{"description":"Described.","$ref":"#/definitions/Leaf"},)"
            R"("children":{"type":"array","items":{"$ref":"#/definitions/Node"}},)"
            R"("leaf":{"$ref":"#/definitions/Leaf"}}})");
}

// inline_schema returns the type's body rather than a reference, yet Node is still defined because
// children refers to it, and that definition equals the inline root.
TEST(Generator, InlineRootIsNotADefinition) {
  ContractSchemaGenerator g;
  Schema root = g.inline_schema(kNode);
  SchemaMap definitions = g.take_definitions();
  EXPECT_TRUE(definitions.contains("Leaf"));
  // The root reaches itself through `children`, so it also has a definition.
  EXPECT_TRUE(definitions.contains("Node"));
  EXPECT_EQ(root, definitions.at("Node"));
}

// A lone "$ref" is left alone; with siblings, the "$ref" is appended after any existing allOf
// entries and the annotations stay at the top level.
TEST(RefSiblingsRewrite, MovesAReferenceWithSiblingsIntoAllOf) {
  Schema lone = reference_to("A");
  rewrite_ref_siblings(lone);
  EXPECT_EQ(flat(lone), R"({"$ref":"#/definitions/A"})");

  Schema described = reference_to("A");
  set_description(described, "d");
  set_default(described, json::Value::from_u64(1));
  described.object()->all_of = SchemaList{string_schema()};
  rewrite_ref_siblings(described);
  EXPECT_EQ(flat(described),
            R"({"description":"d","default":1,"allOf":[{"type":"string"},{"$ref":"#/definitions/A"}]})");

  // Inner schemas at every depth, inner ones first.
  Schema inner = reference_to("B");
  set_description(inner, "i");
  Schema outer = RecordSchema().field("p", array_schema(std::move(inner))).finish();
  // Inner schemas are rewritten at every depth: the outer record keeps "type" and the rest, and
  // only its "$ref" moves into an allOf placed after "type".
  outer.object()->ref = "#/definitions/C";
  rewrite_ref_siblings(outer);
  EXPECT_EQ(flat(outer),
            R"({"type":"object","allOf":[{"$ref":"#/definitions/C"}],"required":["p"],"properties":{"p":{)"
            R"("type":"array","items":{"description":"i","allOf":[{"$ref":"#/definitions/B"}]}}}})");
}

}  // namespace
}  // namespace korvel::schema
