/*
 * Checks the content writers' two output forms against literal JSON. The appending writers put
 * "type" first, follow with the remaining fields in a fixed order, and skip absent optionals.
 * content_part_to_value builds a generic object whose serialized form has sorted keys. One table
 * of part cases feeds both checks, so a case added there is tested in both forms. Writers that
 * emit into an open json::ObjectWriter are compared only after close(), which appends the closing
 * brace.
 */
#include "korvel/contract/content_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvel::contract {
namespace {

using Part = ContentPart;

std::string part_json(const ContentPart& part) {
  std::string out;
  write_content_part_json(out, part);
  return out;
}

// Builds a call with empty extensions, so the writer leaves the "extensions" member out.
ToolCallV1 call(std::string id, std::string name, std::string arguments) {
  return ToolCallV1{std::move(id), std::move(name), std::move(arguments), json::Object{}};
}

std::string call_json(const ToolCallV1& call) {
  std::string out;
  write_tool_call_json(out, call);
  return out;
}

// Both views point at string literals, so they stay valid for the table's static lifetime.
struct PartCase {
  ContentPart part;
  std::string_view json;   // the written form: "type" first, declaration order
  std::string_view value;  // the generic form: keys ascending
};

// Built once, on first use. The cases separate an empty string, which still writes its key, from
// nullopt, which drops it. For example, File{nullopt, "", nullopt} writes only "file_data".
const std::vector<PartCase>& part_cases() {
  static const std::vector<PartCase> cases = {
      {{Part::Text{"hi"}}, R"({"type":"text","text":"hi"})", R"({"text":"hi","type":"text"})"},
      {{Part::Text{""}}, R"({"type":"text","text":""})", R"({"text":"","type":"text"})"},
      {{Part::ImageUrl{"u", std::nullopt}}, R"({"type":"image_url","image_url":"u"})",
       R"({"image_url":"u","type":"image_url"})"},
      {{Part::ImageUrl{"data:image/png;base64,AA==", "low"}},
       R"({"type":"image_url","image_url":"data:image/png;base64,AA==","detail":"low"})",
       R"({"detail":"low","image_url":"data:image/png;base64,AA==","type":"image_url"})"},
      {{Part::InputAudio{"ZGF0YQ==", "wav"}}, R"({"type":"input_audio","data":"ZGF0YQ==","format":"wav"})",
       R"({"data":"ZGF0YQ==","format":"wav","type":"input_audio"})"},
      {{Part::File{}}, R"({"type":"file"})", R"({"type":"file"})"},
      {{Part::File{"f1", "ZA==", "a.pdf"}}, R"({"type":"file","file_id":"f1","file_data":"ZA==","filename":"a.pdf"})",
       R"({"file_data":"ZA==","file_id":"f1","filename":"a.pdf","type":"file"})"},
      {{Part::File{std::nullopt, std::nullopt, "n\"q"}}, R"({"type":"file","filename":"n\"q"})",
       R"({"filename":"n\"q","type":"file"})"},
      {{Part::ImageUrl{"", ""}}, R"({"type":"image_url","image_url":"","detail":""})",
       R"({"detail":"","image_url":"","type":"image_url"})"},
      {{Part::File{std::nullopt, "", std::nullopt}}, R"({"type":"file","file_data":""})",
       R"({"file_data":"","type":"file"})"},
      {{Part::File{"i", std::nullopt, "n"}}, R"({"type":"file","file_id":"i","filename":"n"})",
       R"({"file_id":"i","filename":"n","type":"file"})"},
      {{Part::InputAudio{"", ""}}, R"({"type":"input_audio","data":"","format":""})",
       R"({"data":"","format":"","type":"input_audio"})"},
  };
  return cases;
}

TEST(WriteContentPart, TypeFirstThenPresentFieldsInOrder) {
  for (const PartCase& c : part_cases()) EXPECT_EQ(part_json(c.part), c.json);
}

TEST(ContentPartToValue, GenericObjectWithTheSameKeysSorted) {
  for (const PartCase& c : part_cases()) EXPECT_EQ(json::to_json(content_part_to_value(c.part)), c.value);
  // Also checks the value's shape directly, not only its text: exactly three members, with
  // "detail" held as a string.
  const json::Value image = content_part_to_value({Part::ImageUrl{"u", "high"}});
  ASSERT_TRUE(image.is_object());
  EXPECT_EQ(image.as_object()->size(), 3u);
  EXPECT_EQ(*image.get("detail")->as_string(), "high");
}

TEST(WriteContentParts, ArrayInListOrder) {
  std::string out;
  // An empty list still writes an empty array rather than nothing.
  write_content_parts(out, {});
  EXPECT_EQ(out, "[]");
  const std::vector<ContentPart> parts = {{Part::Text{"a"}}, {Part::File{}}};
  out.clear();
  write_content_parts(out, parts);
  EXPECT_EQ(out, R"([{"type":"text","text":"a"},{"type":"file"}])");
}

TEST(WriteToolCall, ArgumentsStayAnEscapedString) {
  EXPECT_EQ(call_json(call("c1", "f", R"({"q":1})")),
            R"({"id":"c1","name":"f","arguments":"{\"q\":1}"})");
  // Empty strings are still written as members, so none of the three keys is ever skipped.
  EXPECT_EQ(call_json(call("", "", "")), R"({"id":"","name":"","arguments":""})");
}

TEST(WriteToolCall, ExtensionsOnlyWhenNotEmpty) {
  ToolCallV1 with_extensions = call("c1", "f", "{}");
  EXPECT_EQ(call_json(with_extensions), R"({"id":"c1","name":"f","arguments":"{}"})");
  // One set() makes the extensions non-empty, so the member appears, with the array's null written
  // as JSON null.
  with_extensions.extensions.set("a", json::Value(json::Array{nullptr}));
  EXPECT_EQ(call_json(with_extensions), R"({"id":"c1","name":"f","arguments":"{}","extensions":{"a":[null]}})");
}

// A nullopt content writes an explicit null member, unlike the optional part fields, which are
// skipped. Empty Parts gives an empty array rather than null.
TEST(WriteEntryMessageContent, TextPartsEmptyPartsAndAbsent) {
  struct Case {
    std::optional<MessageContent> content;
    std::string_view json;
  } cases[] = {
      {MessageContent{"hello\n"}, R"({"content":"hello\n"})"},
      {MessageContent{""}, R"({"content":""})"},
      {MessageContent{MessageContent::Parts{}}, R"({"content":[]})"},
      {MessageContent{MessageContent::Parts{{Part::Text{"t"}}, {Part::ImageUrl{"u", std::nullopt}}}},
       R"({"content":[{"type":"text","text":"t"},{"type":"image_url","image_url":"u"}]})"},
      {std::nullopt, R"({"content":null})"},
  };
  for (const Case& c : cases) {
    std::string out;
    // The writer appends to `out`, so each case uses a fresh string, and close() must run before
    // the comparison.
    json::ObjectWriter obj(out);
    write_entry_message_content(obj, "content", c.content);
    obj.close();
    EXPECT_EQ(out, c.json);
  }
}

TEST(WriteEntryToolCalls, ArrayOfCallObjects) {
  const std::vector<ToolCallV1> calls = {call("a", "f", "{}"), call("b", "g", "[1]")};
  std::string out;
  json::ObjectWriter obj(out);
  write_entry_tool_calls(obj, "tool_calls", calls);
  obj.close();
  EXPECT_EQ(out, R"({"tool_calls":[{"id":"a","name":"f","arguments":"{}"},{"id":"b","name":"g","arguments":"[1]"}]})");
}

}  // namespace
}  // namespace korvel::contract
