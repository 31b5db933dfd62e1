// Every read fault of the request reader: exact text and position.
#include <gtest/gtest.h>

#include <string>

#include "korvel/contract/reader.h"

namespace korvel::contract {
namespace {

// Gives "<ok>" on success and otherwise the error text with its line and column. A table can then
// expect either outcome as one plain string.
std::string read_error(std::string_view text) {
  auto r = read_chat_request_json(text);
  return r.ok() ? "<ok>" : r.error().to_string();
}

// A request whose messages array holds `m` (25 bytes precede it).
std::string with_message(std::string_view m) { return R"({"model":"m","messages":[)" + std::string(m) + "]}"; }
// The prefix is 27 bytes, so the member's first byte is column 28. For example, in
// `"temperature":"hot"` the value's closing quote is byte 46, which is where that case's fault is
// placed.
std::string with_member(std::string_view member) { return R"({"model":"m","messages":[],)" + std::string(member) + "}"; }

// One table row: the input text, and the exact string read_error must return for it.
struct Case {
  std::string text;
  std::string error;
};

// Streams the input text on a mismatch, so the failing row is named.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// Columns are 1-based byte counts, and 0 stands before a line's first byte, as for empty input. A
// negative integer for a u64 is an invalid value. A number with a fraction or exponent, -0, or an
// integer beyond the u64 maximum is read as floating point, so it is an invalid type instead. For
// example, 18446744073709551616 appears as `1.8446744073709552e+19`. A request may also be a
// positional array of 15 elements. Extra elements give trailing characters, a dangling comma gives
// trailing comma, and too few give invalid length.
TEST(ReadChatRequest, RecordFaultsAndPositions) {
  expect_cases({
      {R"({"messages":[]})", "missing field `model` at line 1 column 15"},
      {R"({})", "missing field `model` at line 1 column 2"},
      {"{\n  \"model\": \"m\"\n}", "missing field `messages` at line 3 column 1"},
      {R"({"model":"a","model":"b","messages":[]})", "duplicate field `model` at line 1 column 20"},
      {R"({"model":"a","model"  :"b","messages":[]})", "duplicate field `model` at line 1 column 22"},
      // A repeated key followed by the closing brace: placed before the brace.
      {R"({"model":"a","model"})", "duplicate field `model` at line 1 column 20"},
      {R"({"model":"a","model" })", "duplicate field `model` at line 1 column 21"},
      {with_member(R"("metadata":{"route":"a","route"})"), "duplicate field `route` at line 1 column 58"},
      {with_member(R"("temperature":"hot")"), "invalid type: string \"hot\", expected f64 at line 1 column 46"},
      {with_member(R"("max_output_tokens":-1)"), "invalid value: integer `-1`, expected u64 at line 1 column 49"},
      {with_member(R"("max_output_tokens":-0)"),
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 49"},
      {with_member(R"("max_output_tokens":1e2)"),
       "invalid type: floating point `100.0`, expected u64 at line 1 column 50"},
      {with_member(R"("max_output_tokens":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 67"},
      {with_member(R"("max_output_tokens":1.0)"),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 50"},
      {with_member(R"("temperature":"0.5")"), "invalid type: string \"0.5\", expected f64 at line 1 column 46"},
      {with_member(R"("seed":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 53"},
      {with_member(R"("tools":null)"), "invalid type: null, expected a sequence at line 1 column 39"},
      {R"({"model":"m","messages":{}})", "invalid type: map, expected a sequence at line 1 column 24"},
      {with_member(R"("tool_choice":5)"),
       "data did not match any variant of untagged enum ToolChoiceV1 at line 1 column 43"},
      {R"({"model":"m","messages":[],"tool_choice":5 ,"seed":1})",
       "data did not match any variant of untagged enum ToolChoiceV1 at line 1 column 43"},
      {R"(["1","m",[],[],"Auto"])",
       "data did not match any variant of untagged enum ToolChoiceV1 at line 1 column 22"},
      {R"(["1","m",[],[],"Auto", 1])",
       "data did not match any variant of untagged enum ToolChoiceV1 at line 1 column 23"},
      {R"({"model":"m","messages":[]} x)", "trailing characters at line 1 column 29"},
      {R"(["1","m"])", "invalid length 2, expected struct ChatRequestV1 with 15 elements at line 1 column 9"},
      {R"(["1"])", "invalid length 1, expected struct ChatRequestV1 with 15 elements at line 1 column 5"},
      {R"([])", "invalid length 1, expected struct ChatRequestV1 with 15 elements at line 1 column 2"},
      {R"(["1","m",[],[],null,null,null,null,null,null,{},null,null,true,{},0])",
       "trailing characters at line 1 column 67"},
      {R"(["1","m",[],[],null,null,null,null,null,null,{},null,null,true,{},])", "trailing comma at line 1 column 67"},
      {R"("x")", "invalid type: string \"x\", expected struct ChatRequestV1 at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"null", "invalid type: null, expected struct ChatRequestV1 at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected struct ChatRequestV1 at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {with_member(R"("stop":"END")"), "invalid type: string \"END\", expected a sequence at line 1 column 39"},
      {with_member(R"("stop":["a",1])"), "invalid type: integer `1`, expected a string at line 1 column 40"},
      {with_member(R"("seed":1.5)"), "invalid type: floating point `1.5`, expected i64 at line 1 column 37"},
      {with_member(R"("schema_version":null)"), "invalid type: null, expected a string at line 1 column 48"},
      {with_member(R"("metadata":null)"),
       "invalid type: null, expected struct RequestMetadataV1 at line 1 column 42"},
      {with_member(R"("include_native_response":null)"),
       "invalid type: null, expected a boolean at line 1 column 57"},
      {with_member(R"("extensions":null)"), "invalid type: null, expected a map at line 1 column 44"},
      {with_member(R"("extensions":[])"), "invalid type: sequence, expected a map at line 1 column 40"},
      {with_member(R"("metadata":{"session_id":5})"),
       "invalid type: integer `5`, expected a string at line 1 column 53"},
      {with_member(R"("metadata":{"route":"a","route":"b"})"), "duplicate field `route` at line 1 column 58"},
      {with_member(R"("thinking":{})"), "missing field `enabled` at line 1 column 40"},
      {with_member(R"("thinking":[])"),
       "invalid length 0, expected struct ThinkingV1 with 2 elements at line 1 column 40"},
      {with_member(R"("thinking":{"enabled":true,"budget_tokens":-1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 72"},
      {with_member(R"("thinking":[true,1,2])"), "trailing characters at line 1 column 47"},
      {R"({"model":"m","messages":[],"tools":[{"name":"t"}]})", "missing field `parameters` at line 1 column 48"},
      {R"({"model":"m","messages":[],"tools":[{"parameters":{}}]})", "missing field `name` at line 1 column 53"},
      {R"({"model":"m","messages":[],"tools":[["t"]]})",
       "invalid length 2, expected struct ToolDefinitionV1 with 4 elements at line 1 column 41"},
      {R"({"model":"m","messages":[],"tools":[[]]})",
       "invalid length 0, expected struct ToolDefinitionV1 with 4 elements at line 1 column 38"},
      {R"({"model":"m","messages":[],"tools":[{"name":"t","parameters":{},"strict":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 78"},
      {R"({"model":"m","messages":[],"temperature":true})",
       "invalid type: boolean `true`, expected f64 at line 1 column 45"},
      {R"({"model":"m","messages":[],"model":"x"})", "duplicate field `model` at line 1 column 34"},
      {R"({"model":"m","messages":[],"tools":[],"tools":[]})", "duplicate field `tools` at line 1 column 45"},
      // A null first value still counts as given.
      {with_member(R"("tool_choice":null,"tool_choice":"auto")"), "duplicate field `tool_choice` at line 1 column 59"},
      {R"({"model":5,"messages":[]})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"model":"m","messages":[],"temperature":"a\"b\\c\td\u0001"})",
       "invalid type: string \"a\\\"b\\\\c\\td\\u{1}\", expected f64 at line 1 column 59"},
      // Lines end at LF only; columns count bytes.
      {"{\r\n\"messages\":[]\r\n}", "missing field `model` at line 3 column 1"},
      {"{\"model\":\"\xC3\xA9\",\"messages\":[],\"seed\":\"x\"}",
       "invalid type: string \"x\", expected i64 at line 1 column 38"},
      {with_member(R"("seed":1e300)"), "invalid type: floating point `1e+300`, expected i64 at line 1 column 39"},
      {with_member(R"("temperature":"\u00a0\u00e9\u200b")"),
       "invalid type: string \"\\u{a0}\xC3\xA9\\u{200b}\", expected f64 at line 1 column 61"},
      // Combining marks of every script and unassigned code points are shown
      // escaped; an emoji with its skin-tone modifier is printable.
      {with_member(R"("temperature":"e\u0301 \u0378 \ud83d\udc4d\ud83c\udffd \u0939\u094d \u0e01\u0e31")"),
       "invalid type: string \"e\\u{301} \\u{378} \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD \xE0\xA4\xB9\\u{94d} "
       "\xE0\xB8\x81\\u{e31}\", expected f64 at line 1 column 108"},
      {R"([null,"m",[]])", "invalid type: null, expected a string at line 1 column 5"},
      {R"(["1","m",[],null])", "invalid type: null, expected a sequence at line 1 column 16"},
  });
}

// Syntax faults stop the read where scanning stopped. For example, text that ends after the comma
// behind the messages array is 27 bytes long and reports column 27. A control character ends the
// line, so the column after it is 0.
TEST(ReadChatRequest, SyntaxFaultsKeepTheirPositions) {
  expect_cases({
      {R"({"model":"m","messages":[],)", "EOF while parsing a value at line 1 column 27"},
      {R"({"model":"m","messages":[])", "EOF while parsing an object at line 1 column 26"},
      {R"({"model":"m","messages":[],})", "trailing comma at line 1 column 28"},
      {R"({"model":"m" "messages":[]})", "expected `,` or `}` at line 1 column 14"},
      {R"({"model":"m","messages":[],"x":[1,}]})", "expected value at line 1 column 35"},
      {R"({"model":"m","messages":[],"x":tru})", "expected ident at line 1 column 35"},
      {R"({"model" "m"})", "expected `:` at line 1 column 10"},
      {R"({"model":"m","messages":[{"role":"user","content":"x",}]})", "trailing comma at line 1 column 55"},
      {R"({"model":"m","messages":[{"role":"user","content":"x"})", "EOF while parsing a list at line 1 column 54"},
      {R"({"model":"m","messages":[{"role":"user","content":"\x"}]})", "invalid escape at line 1 column 53"},
      {R"({"model":"m","messages":[],"tool_choice":"auto)", "EOF while parsing a string at line 1 column 46"},
      {R"({"model":"m","messages":[],"tool_choice":{"name":"f"})", "EOF while parsing an object at line 1 column 53"},
      {R"({"model":"m","messages":[],"response_format":1e999})", "number out of range at line 1 column 50"},
      {"{\"model\":\"m\",\"messages\":[],\"x\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"model":"m","messages":[],"x":"\ud800"})", "unexpected end of hex escape at line 1 column 39"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
  });
}

// Role names match only in lowercase, so "User" is rejected. In array form the role comes first,
// and the reported length counts only the body elements. ["tool","r"] is length 1. For ["user"],
// the 25-byte prefix plus its 8 bytes ends at column 33, and the fault is placed at the messages
// array's closing bracket, column 34.
TEST(ReadChatRequest, MessageFaultsAndPositions) {
  expect_cases({
      // Faults of the role are found while the message is read from the text.
      {with_message(R"({"role":"User","content":"x"})"),
       "unknown variant `User`, expected one of `developer`, `system`, `user`, `assistant`, `tool`, `function` at "
       "line 1 column 39"},
      {with_message(R"({"role":5})"), "invalid type: integer `5`, expected variant identifier at line 1 column 34"},
      {with_message(R"([{}])"), "invalid type: map, expected variant identifier at line 1 column 26"},
      {with_message(R"({"role":"user","role":"user","content":"x"})"), "duplicate field `role` at line 1 column 46"},
      {with_message(R"({"role":"user","role"})"), "duplicate field `role` at line 1 column 46"},
      {with_message(R"({"role":"user","role"  })"), "duplicate field `role` at line 1 column 48"},
      {with_message(R"({"content":"x"})"), "missing field `role` at line 1 column 40"},
      {with_message(R"([])"), "missing field `role` at line 1 column 27"},
      {with_message("null"), "invalid type: null, expected internally tagged enum ChatMessageV1 at line 1 column 29"},
      {with_message(R"("hi")"),
       "invalid type: string \"hi\", expected internally tagged enum ChatMessageV1 at line 1 column 29"},
      // Faults of the body are found after the whole message: placed where the
      // messages array has tried to close behind it.
      {with_message(R"(["tool","r"])"),
       "invalid length 1, expected struct variant ChatMessageV1::Tool with 2 elements at line 1 column 38"},
      {with_message(R"(["function"])"),
       "invalid length 0, expected struct variant ChatMessageV1::Function with 2 elements at line 1 column 38"},
      {with_message(R"(["user"])"),
       "invalid length 0, expected struct variant ChatMessageV1::User with 2 elements at line 1 column 34"},
      {with_message(R"(["developer"])"),
       "invalid length 0, expected struct variant ChatMessageV1::Developer with 2 elements at line 1 column 39"},
      {with_message(R"(["user","hi","b","x"])"), "invalid length 3, expected 2 elements in sequence at line 1 column 47"},
      {with_message(R"(["assistant",null,null,[],null,1])"),
       "invalid length 5, expected 4 elements in sequence at line 1 column 59"},
      {with_message(R"({"role":"user","content":"a","content":"b"})"),
       "duplicate field `content` at line 1 column 69"},
      {with_message(R"({"role":"assistant","content":null,"content":"x"})"),
       "duplicate field `content` at line 1 column 75"},
      {with_message(R"({"role":"user"})"), "missing field `content` at line 1 column 41"},
      {with_message(R"({"role":"tool"})"), "missing field `content` at line 1 column 41"},
      {with_message(R"({"role":"tool","content":"x"})"), "missing field `tool_call_id` at line 1 column 55"},
      {with_message(R"({"role":"function","content":"x"})"), "missing field `name` at line 1 column 59"},
      {with_message(R"({"role":"user","content":null})"),
       "data did not match any variant of untagged enum MessageContent at line 1 column 56"},
      {with_message(R"({"role":"user","content":5})"),
       "data did not match any variant of untagged enum MessageContent at line 1 column 53"},
      {with_message(R"({"role":"assistant","tool_calls":null})"),
       "invalid type: null, expected a sequence at line 1 column 64"},
      {with_message(R"({"role":"user","content":[{"type":"video"}]})"),
       "data did not match any variant of untagged enum MessageContent at line 1 column 70"},
      {with_message(R"({"role":"user","content":"x","name":7})"), "invalid type: integer `7`, expected a string at line 1 column 64"},
      {with_message(R"({"role":"tool","content":"x","tool_call_id":null})"),
       "invalid type: null, expected a string at line 1 column 75"},
      // The first of two messages fails: the array has consumed the comma and
      // the white space behind it.
      {R"({"model":"m","messages":[{"role":"user"}, {"role":"user","content":"x"}]})",
       "missing field `content` at line 1 column 42"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\"}\n ,\n  {}]}", "missing field `content` at line 3 column 2"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\"} \n]}", "missing field `content` at line 2 column 1"},
      // Tool calls of an assistant message.
      {with_message(R"({"role":"assistant","tool_calls":[{"id":"c1","name":"f"}]})"),
       "missing field `arguments` at line 1 column 84"},
      {with_message(R"({"role":"assistant","tool_calls":[{"name":"f","arguments":"{}"}]})"),
       "missing field `id` at line 1 column 91"},
      {with_message(R"({"role":"assistant","tool_calls":[{"id":"c1","name":"f","arguments":"{}","extensions":null}]})"),
       "invalid type: null, expected a map at line 1 column 119"},
      {with_message(R"({"role":"assistant","tool_calls":[{"id":"c","id":"d"}]})"),
       "duplicate field `id` at line 1 column 81"},
      {with_message(R"({"role":"assistant","tool_calls":[{"id":"c1","name":"f","arguments":{}}]})"),
       "invalid type: map, expected a string at line 1 column 99"},
      {with_message(R"({"role":"assistant","tool_calls":[["c1","f"]]})"),
       "invalid length 2, expected struct ToolCallV1 with 4 elements at line 1 column 72"},
      {with_message(R"({"role":"assistant","tool_calls":[["c1","f","{}",{},1]]})"),
       "invalid length 5, expected 4 elements in sequence at line 1 column 82"},
      {with_message(R"({"role":"assistant","tool_calls":[null]})"),
       "invalid type: null, expected struct ToolCallV1 at line 1 column 66"},
  });
}

// The outer object plus 126 arrays is 127 open containers and is accepted. One more array fails,
// placed at that last '['. The message and tool_choice cases below agree: the container that makes
// 128 is rejected.
TEST(ReadChatRequest, NestingBudget) {
  const std::string prefix = R"({"model":"m","messages":[],"response_format":)";
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(read_error(prefix + nested(126) + "}"), "<ok>");
  EXPECT_EQ(read_error(prefix + nested(127) + "}"),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
  // Values buffered inside a message count like any other.
  const std::string in_message = R"({"model":"m","messages":[{"role":"user","content":"x","x":)";
  // The outer object, the messages array and the message object are three levels, so 124 arrays
  // reach 127 and pass.
  EXPECT_EQ(read_error(in_message + nested(124) + "}]}"), "<ok>");
  // The 128th level fails at the 125th '[', so its column is the prefix length plus 125.
  EXPECT_EQ(read_error(in_message + nested(125) + "}]}"),
            "recursion limit exceeded at line 1 column " + std::to_string(in_message.size() + 125));
  // The outer object and the tool_choice object are two levels, so the 126th '[' is the 128th
  // container and fails there.
  const std::string in_choice = R"({"model":"m","messages":[],"tool_choice":{"x":)";
  EXPECT_EQ(read_error(in_choice + nested(126) + "}}"),
            "recursion limit exceeded at line 1 column " + std::to_string(in_choice.size() + 126));
}

// An unknown key's value is skipped without applying the nesting budget. A million nested arrays
// before "model" still let the read go on and fill the later fields.
TEST(ReadChatRequest, UnknownKeysAreSkippedAtAnyDepth) {
  const std::string million = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  auto r = read_chat_request_json(R"({"x":)" + million + R"(,"model":"m","messages":[]})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->model, "m");
  // Skipping also works after the known fields: 500 levels inside an unknown key pass.
  EXPECT_EQ(read_error(R"({"model":"m","messages":[],"x":)" + std::string(500, '[') + std::string(500, ']') + "}"),
            "<ok>");
  // Only syntax is checked: an unbalanced skipped value still fails.
  EXPECT_EQ(read_error(R"({"model":"m","messages":[],"x":[[[1,2]]})"),
            "expected `,` or `]` at line 1 column 40");
}

TEST(ReadChatRequest, StepsLeaveBufferedFaultsToTheirCaller) {
  // A body fault is found after the message has been read whole; the step
  // returns it unpositioned and the enclosing reader places it.
  json::TextReader in(R"({"role":"tool","content":"x"} ,)");
  // The message step is called directly on a TextReader, with no enclosing request around it.
  auto message = read_chat_message(in);
  ASSERT_FALSE(message.ok());
  EXPECT_EQ(message.error(), (json::ReadError{"missing field `tool_call_id`", 0, 0}));
  // The message itself is 29 bytes, so the reader stops right after its closing brace, and the
  // space and comma are left unread.
  EXPECT_EQ(in.offset(), 29u);  // just after the message
  // Faults found in the text are positioned by the step itself.
  json::TextReader thinking_in(R"( {"enabled":1})");
  // The leading space counts, so the 1 after "enabled": is byte 13. The step places this fault
  // itself because it was found in the text.
  EXPECT_EQ(read_thinking(thinking_in).error().to_string(),
            "invalid type: integer `1`, expected a boolean at line 1 column 13");
}

}  // namespace
}  // namespace korvel::contract
