/*
 * Pins the JSON text produced when tool definitions and request metadata become generic values and
 * are written out. The writer emits object keys in ascending order, so expected texts list keys
 * sorted whatever the struct order. Optional members appear only when set, and a set but empty
 * string is still written.
 */
#include <gtest/gtest.h>

#include <string>

#include "korvel/contract/records.h"
#include "korvel/json/writer.h"

namespace korvel::contract {
namespace {

// parameters is written even when it is nullptr, as null. An empty description and strict=false
// are present because they are set, not because they are truthy.
TEST(ToolDefinitionToValue, OptionalMembersOnlyWhenPresent) {
  struct Case {
    ToolDefinitionV1 tool;
    std::string_view json;
  } cases[] = {
      {{"t", std::nullopt, nullptr, std::nullopt}, R"({"name":"t","parameters":null})"},
      {{"t", "", json::Value(json::Object{}), false}, R"({"description":"","name":"t","parameters":{},"strict":false})"},
      {{"lookup", "Finds a row",
        json::Value(json::Object{{"type", "object"}, {"properties", json::Value(json::Object{})}}), true},
       R"({"description":"Finds a row","name":"lookup","parameters":{"properties":{},"type":"object"},"strict":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_json(tool_definition_to_value(c.tool)), c.json);
}

TEST(ToolDefinitionToValue, ParametersKeptAsGiven) {
  const ToolDefinitionV1 tool{"t", std::nullopt, json::Value::from_f64(100.0), std::nullopt};
  const json::Value value = tool_definition_to_value(tool);
  EXPECT_EQ(*value.get("parameters"), json::Value::from_f64(100.0));
  EXPECT_EQ(json::to_json(value), R"({"name":"t","parameters":100.0})");
}

// Default metadata writes as an empty object, not null.
TEST(RequestMetadataToValue, DefaultIsEmptyObject) {
  EXPECT_EQ(json::to_json(request_metadata_to_value({})), "{}");
}

TEST(RequestMetadataToValue, PresentFieldsAsStringsKeysAscending) {
  // Aggregate initialization fills the ten fields in declaration order, so a swapped pair here
  // would still pass; the pointer-to-member test below catches that.
  const RequestMetadataV1 all{"s", "vk", "sub", "g", "r", "i", "run", "step", "p", "00-aa-bb-01"};
  EXPECT_EQ(json::to_json(request_metadata_to_value(all)),
            R"({"group_id":"g","idempotency_key":"i","parent_id":"p","route":"r","run_id":"run",)"
            R"("session_id":"s","step_id":"step","subject_id":"sub","trace_context":"00-aa-bb-01","virtual_key_id":"vk"})");
  RequestMetadataV1 some;
  // Presence follows the optional, not the content, so an empty route is still written.
  some.route = "";
  some.trace_context = "t";
  EXPECT_EQ(json::to_json(request_metadata_to_value(some)),
            R"({"route":"","trace_context":"t"})");
}

// Each field alone lands on its own key: catches two fields swapped.
TEST(RequestMetadataToValue, EachFieldAloneUnderItsOwnName) {
  struct Case {
    // A pointer to member lets one loop set exactly one field per case.
    std::optional<std::string> RequestMetadataV1::* member;
    std::string_view key;
  } cases[] = {
      {&RequestMetadataV1::session_id, "session_id"},
      {&RequestMetadataV1::virtual_key_id, "virtual_key_id"},
      {&RequestMetadataV1::subject_id, "subject_id"},
      {&RequestMetadataV1::group_id, "group_id"},
      {&RequestMetadataV1::route, "route"},
      {&RequestMetadataV1::idempotency_key, "idempotency_key"},
      {&RequestMetadataV1::run_id, "run_id"},
      {&RequestMetadataV1::step_id, "step_id"},
      {&RequestMetadataV1::parent_id, "parent_id"},
      {&RequestMetadataV1::trace_context, "trace_context"},
  };
  for (const Case& c : cases) {
    RequestMetadataV1 metadata;
    // The embedded quote checks that values are escaped on output, written as "v\"".
    metadata.*c.member = "v\"";
    EXPECT_EQ(json::to_json(request_metadata_to_value(metadata)), "{\"" + std::string(c.key) + R"(":"v\""})");
  }
}

// Each optional is toggled on its own, and an empty name is still written.
TEST(ToolDefinitionToValue, EachOptionalMemberByItsOwnPresence) {
  struct Case {
    ToolDefinitionV1 tool;
    std::string_view json;
  } cases[] = {
      {{"t", "d", json::Value(json::Array{}), std::nullopt}, R"({"description":"d","name":"t","parameters":[]})"},
      {{"t", std::nullopt, json::Value("s"), true}, R"({"name":"t","parameters":"s","strict":true})"},
      {{"", std::nullopt, json::Value::from_i64(-1), std::nullopt}, R"({"name":"","parameters":-1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_json(tool_definition_to_value(c.tool)), c.json);
}

}  // namespace
}  // namespace korvel::contract
