/*
 * Tests the Ollama request encoders for tool definitions and tool calls by writing their output
 * with json::to_json and comparing it to expected text. Also tests the InvalidRequest error
 * returned when a call's arguments are not valid JSON.
 */
#include "korvel/codecs/ollama_elements.h"

#include <gtest/gtest.h>

#include "korvel/json/writer.h"

namespace korvel::codecs {
namespace {

using contract::ToolCallV1;

// Arguments are raw JSON text that the encoder parses; extensions start empty.
ToolCallV1 call(std::string id, std::string name, std::string arguments) {
  return {.id = std::move(id), .name = std::move(name), .arguments = std::move(arguments), .extensions = {}};
}

// Strict is dropped whether it is true or absent. A missing description is written as null, and an
// empty json::Value for parameters comes out as null.
TEST(OllamaTools, NoStrictAndNullDescription) {
  contract::ToolDefinitionV1 tools[] = {
      {.name = "a", .description = std::nullopt, .parameters = json::Value(json::Object{}), .strict = true},
      {.name = "b", .description = "d", .parameters = json::Value(), .strict = std::nullopt},
  };
  EXPECT_EQ(json::to_json(json::Value(encode_ollama_tools(tools))),
            R"([{"function":{"description":null,"name":"a","parameters":{}},"type":"function"},)"
            R"({"function":{"description":"d","name":"b","parameters":null},"type":"function"}])");
}

TEST(OllamaToolCalls, ArgumentsSentAsTheirJsonValue) {
  ToolCallV1 calls[] = {
      call("c1", "get_weather", R"( {"city":"Oslo","n":[1,2]} )"),
      call("c2", "s", R"("text")"),
      call("c3", "n", "null"),
      call("c4", "x", "12.5"),
  };
  // The extension set on the first call does not appear in the output. Encoded calls carry only
  // the function's name and arguments, with no id and no type.
  calls[0].extensions.set("k", json::Value(true));
  // Whitespace around the first call's arguments is accepted. Each argument is embedded as its
  // parsed value rather than as a string, so "12.5" becomes the number 12.5.
  auto out = encode_ollama_tool_calls(calls);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(json::to_json(json::Value(*out)),
            R"([{"function":{"arguments":{"city":"Oslo","n":[1,2]},"name":"get_weather"}},)"
            R"({"function":{"arguments":"text","name":"s"}},{"function":{"arguments":null,"name":"n"}},)"
            R"({"function":{"arguments":12.5,"name":"x"}}])");
}

TEST(OllamaToolCalls, FirstInvalidArgumentsNameTheCall) {
  struct Case {
    std::string arguments;
    std::string message;
  } cases[] = {
      {"", "tool call bad arguments are not valid JSON: EOF while parsing a value at line 1 column 0"},
      {"{\"a\":", "tool call bad arguments are not valid JSON: EOF while parsing a value at line 1 column 5"},
      {"{} x", "tool call bad arguments are not valid JSON: trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    // The call with id "bad" sits between a valid call and another invalid one. The message names
    // "bad", not "worse", so the first failing call in order is reported. The parser position is
    // included, for example column 5 for the five-character text {"a":.
    ToolCallV1 calls[] = {call("ok", "f", "{}"), call("bad", "f", c.arguments), call("worse", "f", "")};
    auto out = encode_ollama_tool_calls(calls);
    ASSERT_FALSE(out.ok()) << c.arguments;
    EXPECT_EQ(out.error().kind(), transport::ProviderErrorKind::InvalidRequest);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

}  // namespace
}  // namespace korvel::codecs
