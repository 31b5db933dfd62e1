#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "golden.h"
#include "korvel/codecs/responses.h"
#include "korvel/contract/reader.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"

namespace korvel::codecs {
namespace {

using contract::ChatRequestV1;
using testing::expect_golden;
using testing::files_ending;
using testing::fixture_dir;
using testing::read_file;

std::string name_without(const std::filesystem::path& path, std::string_view suffix) {
  std::string name = path.filename().string();
  name.resize(name.size() - suffix.size());
  return name;
}

ChatRequestV1 read_request(std::string_view text) {
  auto r = contract::read_chat_request_json(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : ChatRequestV1{};
}

std::string encode_text(const ChatRequestV1& request, bool codex) {
  auto body = encode_responses_request(request, codex);
  if (!body.ok()) return "error: " + transport::format_provider_error(body.error());
  return json::to_json(*body);
}

// --- request ------------------------------------------------------------------

// tests/fixtures/openai_responses/encode/<case>.request.json -> <case>.plain.json
// and <case>.codex.json: the native body of each flavour, or its refusal.
TEST(ResponsesEncoderGolden, RequestsGiveTheirNativeBodies) {
  const auto cases = files_ending(fixture_dir("openai_responses/encode"), ".request.json");
  ASSERT_GE(cases.size(), 15u);
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    const std::string name = name_without(path, ".request.json");
    const ChatRequestV1 request = read_request(read_file(path));
    expect_golden(path.parent_path() / (name + ".plain.json"), encode_text(request, false) + "\n");
    expect_golden(path.parent_path() / (name + ".codex.json"), encode_text(request, true) + "\n");
  }
}

TEST(ResponsesEncoder, OneUserMessageGivesTheMinimalBody) {
  const ChatRequestV1 request = read_request(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(encode_text(request, false),
            R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"}],"model":"m"})");
}

TEST(ResponsesEncoder, RefusalsAreInvalidRequestsWithTheirExactTexts) {
  struct Case {
    const char* request;
    bool codex;
    const char* message;
  } cases[] = {
      {R"({"model":"m","messages":[],"stop":["x"],"seed":1})", false,
       "OpenAI Responses does not support the Chat Completions stop field"},
      {R"({"model":"m","messages":[],"seed":1})", true,
       "OpenAI Responses does not support the Chat Completions seed field"},
      {R"({"model":"m","messages":[{"role":"function","content":"x","name":"f"}]})", true,
       "legacy function-role messages cannot be linked losslessly in Responses; use role=tool with tool_call_id"},
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"input_audio","data":"A","format":"wav"}]}]})",
       false, "input_audio is not represented by the Responses HTTP content-item contract"},
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"file","file_id":"f"}]}]})", false,
       "assistant Responses history currently supports text output only"},
      {R"({"model":"m","messages":[{"role":"developer","content":[{"type":"file","file_id":"f"}]}],)"
       R"("extensions":{"openai_responses":{"instructions":"X"}}})",
       true, "ChatGPT Codex instructions support text content only"},
      {R"({"model":"m","messages":[{"role":"system","content":"\u2003\n"}]})", true,
       "ChatGPT Codex Responses requires a non-empty developer or system instruction"},
      {R"({"model":"m","messages":[]})", true,
       "ChatGPT Codex Responses requires a non-empty developer or system instruction"},
  };
  for (const Case& c : cases) {
    auto body = encode_responses_request(read_request(c.request), c.codex);
    ASSERT_FALSE(body.ok()) << c.request;
    EXPECT_EQ(body.error().kind(), transport::ProviderErrorKind::InvalidRequest) << c.request;
    EXPECT_EQ(body.error().message(), c.message) << c.request;
  }
}

TEST(ResponsesEncoder, ValidationFailureIsTheBareMessage) {
  ChatRequestV1 request;
  request.model = "";
  request.stop = std::vector<std::string>{};
  auto body = encode_responses_request(request, true);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().kind(), transport::ProviderErrorKind::InvalidRequest);
  EXPECT_EQ(body.error().message(), "model must not be empty");
}

TEST(ResponsesEncoder, CodexInstructionsJoinWithTwoLineFeedsAndStayUntrimmed) {
  const ChatRequestV1 request = read_request(
      R"({"model":"m","messages":[{"role":"system","content":" A "},{"role":"user","content":"u"},)"
      R"({"role":"developer","content":[{"type":"text","text":"B"},{"type":"text","text":"C"}]},)"
      R"({"role":"system","content":""}]})");
  auto joined = responses_codex_instructions(request.messages);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined.value(), std::optional<std::string>(" A \n\nBC\n\n"));
  auto body = encode_responses_request(request, true);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body->get("instructions")->as_string(), " A \n\nBC\n\n");
  // Only the user message is an input item.
  EXPECT_EQ(body->get("input")->as_array()->size(), 1u);
}

TEST(ResponsesEncoder, NonFiniteTemperatureIsNull) {
  ChatRequestV1 request = read_request(R"({"model":"m","messages":[]})");
  request.temperature = std::numeric_limits<double>::infinity();
  EXPECT_EQ(encode_text(request, false), R"({"input":[],"model":"m","temperature":null})");
}

TEST(ResponsesElements, ToolDefinitionsAndFunctionCallItemsWriteTheirKeysAscending) {
  std::vector<contract::ToolDefinitionV1> tools(2);
  tools[0] = {.name = "a", .description = std::nullopt, .parameters = json::Value(), .strict = std::nullopt};
  tools[1] = {.name = "b", .description = "d", .parameters = json::parse(R"({"type":"object"})").value(), .strict = false};
  json::Array out;
  encode_responses_tool_definitions(tools, out);
  EXPECT_EQ(json::to_json(json::Value(out)),
            R"([{"description":null,"name":"a","parameters":null,"strict":null,"type":"function"},)"
            R"({"description":"d","name":"b","parameters":{"type":"object"},"strict":false,"type":"function"}])");

  std::vector<contract::ToolCallV1> calls(2);
  calls[0] = {.id = "c1", .name = "f", .arguments = "{not json", .extensions = {{"x", json::Value(1.0)}}};
  calls[1] = {.id = "c2", .name = "g", .arguments = "", .extensions = {}};
  json::Array items;
  items.emplace_back("kept");
  encode_responses_function_call_items(calls, items);
  EXPECT_EQ(json::to_json(json::Value(items)),
            R"(["kept",{"arguments":"{not json","call_id":"c1","name":"f","type":"function_call"},)"
            R"({"arguments":"","call_id":"c2","name":"g","type":"function_call"}])");
  encode_responses_function_call_items({}, items);
  EXPECT_EQ(items.size(), 3u);
}

TEST(ResponsesElements, TextFormat) {
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {R"({"type":"json_schema","json_schema":{"name":"n","schema":{},"description":"d"}})",
       R"({"name":"n","schema":{},"strict":false,"type":"json_schema"})"},
      {R"({"type":"json_schema","json_schema":{"strict":null}})",
       R"({"name":null,"schema":null,"strict":null,"type":"json_schema"})"},
      {R"({"type":"json_schema","json_schema":[1]})", R"({"name":null,"schema":null,"strict":false,"type":"json_schema"})"},
      {R"({"type":"json_schema"})", R"({"name":null,"schema":null,"strict":false,"type":"json_schema"})"},
      {R"({"type":"json_object","extra":1})", R"({"extra":1,"type":"json_object"})"},
      {R"({"type":"JSON_SCHEMA"})", R"({"type":"JSON_SCHEMA"})"},
      {R"("text")", R"("text")"},
      {R"(7)", R"(7)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_json(responses_text_format(json::parse(c.format).value())), c.expected) << c.format;
  }
}

}  // namespace
}  // namespace korvel::codecs
