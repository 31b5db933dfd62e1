// The raw Chat Completions message check, as a table of bodies and texts.
#include "korvel/transport/chat_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/json/reader.h"

namespace korvel::transport {
namespace {

// Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros only work in functions
// returning void; a literal that fails to parse is reported with its text before value() is taken.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return std::move(v).value();
}

// Each row pairs a request body with the problem text chat_messages_problem should return, nullopt
// meaning none. Only an object's messages array is looked into: other bodies pass, and so does an
// empty array. Roles match exactly, so "Tool" fails. A tool message needs a non-empty string
// tool_call_id, yet a single space is enough. A function message needs name, but its content is
// not checked.
TEST(ChatMessagesCheck, Table) {
  struct Row {
    std::string body;
    std::optional<std::string> want;
  };
  const std::vector<Row> rows = {
      {R"([1,2])", std::nullopt},
      {R"("x")", std::nullopt},
      {R"({"model":"m"})", std::nullopt},
      {R"({"messages":[]})", std::nullopt},
      {R"({"messages":{}})", "messages must be a JSON array"},
      {R"({"messages":null})", "messages must be a JSON array"},
      {R"({"messages":[{"role":"user"},{"role":"system"},{"role":"developer"},"s"]})",
       "messages[3] must be an object"},
      {R"({"messages":[{}]})", "messages[0].role must be a string"},
      {R"({"messages":[{"role":5}]})", "messages[0].role must be a string"},
      {R"({"messages":[{"role":"robot"}]})", R"(messages[0]: unsupported Chat Completions message role "robot")"},
      {R"({"messages":[{"role":"Tool"}]})", R"(messages[0]: unsupported Chat Completions message role "Tool")"},
      {R"({"messages":[{"role":"a\"b\\c\nd\u0001"}]})",
       R"(messages[0]: unsupported Chat Completions message role "a\"b\\c\nd\u{1}")"},
      {R"({"messages":[{"role":"tool"}]})", "messages[0] with role=tool requires tool_call_id"},
      {R"({"messages":[{"role":"tool","tool_call_id":""}]})", "messages[0] with role=tool requires tool_call_id"},
      {R"({"messages":[{"role":"tool","tool_call_id":7}]})", "messages[0] with role=tool requires tool_call_id"},
      {R"({"messages":[{"role":"tool","tool_call_id":" "}]})", std::nullopt},
      {R"({"messages":[{"role":"assistant"},{"role":"function"}]})",
       "messages[1] with role=function requires name"},
      {R"({"messages":[{"role":"function","name":"f","content":5}]})", std::nullopt},
      // The first failure wins.
      {R"({"messages":[{"role":"x"},7]})", R"(messages[0]: unsupported Chat Completions message role "x")"},
  };
  // Streaming row.body tags each failing comparison with the body that caused it.
  for (const auto& row : rows) EXPECT_EQ(chat_messages_problem(parse(row.body)), row.want) << row.body;
}

TEST(ChatRole, ExactNames) {
  EXPECT_EQ(parse_chat_role("assistant").value(), ChatRole::assistant);
  // An empty role is rejected like any unknown one, shown as empty quotes in the message.
  EXPECT_EQ(parse_chat_role("").error(), R"(unsupported Chat Completions message role "")");
}

}  // namespace
}  // namespace korvel::transport
