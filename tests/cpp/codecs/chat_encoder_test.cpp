/*
 * Tests for the Chat Completions request encoder. Whole requests are encoded and compared with
 * golden body files. Single checks cover validation messages, non-finite temperatures,
 * reasoning_effort precedence, the JSON shape of each element and the tool list. The Kimi K3 rules
 * are tested separately; they change the request in place before any encoding. The expected
 * strings show the encoder writing object keys in sorted order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/golden.h"
#include "korvel/codecs/chat_completions.h"
#include "korvel/contract/reader.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"

namespace korvel::codecs {
namespace {

using contract::ChatMessageV1;
using contract::ChatRequestV1;
using contract::ContentPart;
using test::expect_golden;
using test::files_ending;
using test::fixture_path;
using test::name_without;
using test::read_file;
using test::read_request;

// Gives text for either outcome, the body JSON or "error: " plus the message, so one golden file
// or EXPECT_EQ can cover a success or a failure.
std::string encode_json(const ChatRequestV1& request) {
  auto body = encode_chat_request(request);
  if (!body.ok()) return "error: " + body.error().message();
  return json::to_json(*body);
}

// tests/fixtures/openai_chat/encode/<case>.request.json -> <case>.body.json
TEST(ChatEncoderGolden, RequestsGiveTheirNativeBodies) {
  const auto cases = files_ending(fixture_path("openai_chat/encode"), ".request.json");
  // Fewer than six fixtures fails the test, so a missing or emptied fixture directory cannot let
  // the loop pass with nothing checked.
  ASSERT_GE(cases.size(), 6u);
  for (const auto& request_path : cases) {
    SCOPED_TRACE(request_path.filename().string());
    const std::string name = name_without(request_path, ".request.json");
    const ChatRequestV1 request = read_request(read_file(request_path));
    // Pairs "<case>.request.json" with "<case>.body.json" in the same directory. The line feed is
    // appended because encode_json returns the JSON with no trailing newline.
    expect_golden(request_path.parent_path() / (name + ".body.json"), encode_json(request) + "\n");
  }
}

// Each step corrects the previous fault so that the next check is reached: a whitespace-only model
// (" \t") counts as empty, then the schema version "2" is rejected, then the tool message.
TEST(ChatEncoder, ValidationFailureIsTheBareMessage) {
  ChatRequestV1 request;
  request.model = " \t";
  auto body = encode_chat_request(request);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().kind(), transport::ProviderErrorKind::InvalidRequest);
  EXPECT_EQ(body.error().message(), "model must not be empty");

  request.model = "m";
  request.schema_version = "2";
  EXPECT_EQ(encode_chat_request(request).error().message(), "unsupported chat schema version: 2");

  request.schema_version = "1";
  // A tool_call_id of a single space is treated as empty, as the blank model was.
  request.messages.push_back(ChatMessageV1{ChatMessageV1::Tool{.content = {"x"}, .tool_call_id = " "}});
  EXPECT_EQ(encode_chat_request(request).error().message(), "tool message requires a non-empty tool_call_id");
}

// NaN, +inf and -inf do not fail the encode; each becomes a JSON null temperature. A finite 1.0 is
// still written as "1.0".
TEST(ChatEncoder, NonFiniteTemperatureIsNull) {
  ChatRequestV1 request;
  request.model = "m";
  for (double t : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    request.temperature = t;
    EXPECT_EQ(encode_json(request), R"({"messages":[],"model":"m","temperature":null})");
  }
  request.temperature = 1.0;
  EXPECT_EQ(encode_json(request), R"({"messages":[],"model":"m","temperature":1.0})");
}

// The typed "low" wins over the extension's "high", and the "extensions" object does not appear in
// the encoded body.
TEST(ChatEncoder, TypedReasoningEffortReplacesTheExtensionOne) {
  ChatRequestV1 request = read_request(
      R"({"model":"m","messages":[],"reasoning_effort":"low","extensions":{"openai":{"reasoning_effort":"high"}}})");
  EXPECT_EQ(encode_json(request), R"({"messages":[],"model":"m","reasoning_effort":"low"})");
}

// Absent optionals (detail, file_data, filename) are written as explicit nulls rather than left
// out. An Assistant message with nothing set encodes to its role alone.
TEST(ChatEncoder, ElementShapes) {
  EXPECT_EQ(json::to_json(encode_chat_content_part(ContentPart{ContentPart::ImageUrl{.image_url = "u", .detail = std::nullopt}})),
            R"({"image_url":{"detail":null,"url":"u"},"type":"image_url"})");
  EXPECT_EQ(json::to_json(encode_chat_content_part(ContentPart{ContentPart::File{.file_id = "f", .file_data = std::nullopt, .filename = std::nullopt}})),
            R"({"file":{"file_data":null,"file_id":"f","filename":null},"type":"file"})");
  EXPECT_EQ(json::to_json(encode_chat_tool_call({.id = "c", .name = "n", .arguments = "{\"a\":1}", .extensions = {}})),
            R"({"function":{"arguments":"{\"a\":1}","name":"n"},"id":"c","type":"function"})");
  EXPECT_EQ(json::to_json(encode_chat_message(ChatMessageV1{ChatMessageV1::Assistant{}})), R"({"role":"assistant"})");
}

// A default json::Value encodes as a null "parameters". Parameters are passed through as given,
// even the non-object string "x".
TEST(ChatTools, DescriptionAndStrictAsNullWhenAbsent) {
  contract::ToolDefinitionV1 tools[] = {
      {.name = "a", .description = std::nullopt, .parameters = json::Value(), .strict = std::nullopt},
      {.name = "b", .description = "d", .parameters = json::Value(json::Object{{"type", json::Value("object")}}),
       .strict = true},
      {.name = "c", .description = std::nullopt, .parameters = json::Value("x"), .strict = false},
  };
  EXPECT_EQ(json::to_json(json::Value(encode_chat_tools(tools))),
            R"([{"function":{"description":null,"name":"a","parameters":null,"strict":null},"type":"function"},)"
            R"({"function":{"description":"d","name":"b","parameters":{"type":"object"},"strict":true},"type":"function"},)"
            R"({"function":{"description":null,"name":"c","parameters":"x","strict":false},"type":"function"}])");
  // An empty tool list gives an empty array rather than an error.
  EXPECT_TRUE(encode_chat_tools({}).empty());
}

// The table shows the rule applies only for provider exactly "moonshot" and a lowercase
// "kimi-k3..." model. "Moonshot", "kimi", "Kimi-K3-preview" and "kimi-k2" keep temperature 0.2 and
// pass even with "medium". Where the rule applies, temperature becomes 1.0 even when an error is
// returned. The effort is rejected only when it is a string outside low, high or max, compared
// case-sensitively. A number, null or a non-object extension passes.
TEST(KimiK3Rules, TemperatureForcedAndEffortChecked) {
  struct Case {
    std::string_view provider;
    std::string_view model;
    std::string_view extension;  // the "openai" extension value, JSON
    std::optional<double> temperature_after;
    std::string_view error;  // empty: passes
  } cases[] = {
      {"moonshot", "kimi-k3-preview", "{}", 1.0, ""},
      {"moonshot", "kimi-k3", R"({"reasoning_effort":"max"})", 1.0, ""},
      {"moonshot", "kimi-k3", R"({"reasoning_effort":"low"})", 1.0, ""},
      {"moonshot", "kimi-k3", R"({"reasoning_effort":"high"})", 1.0, ""},
      {"moonshot", "kimi-k3", R"({"reasoning_effort":"medium"})", 1.0,
       "Kimi K3 reasoning_effort must be low, high, or max; got medium"},
      {"moonshot", "kimi-k3", R"({"reasoning_effort":"HIGH"})", 1.0,
       "Kimi K3 reasoning_effort must be low, high, or max; got HIGH"},
      {"moonshot", "kimi-k3", R"({"reasoning_effort":""})", 1.0,
       "Kimi K3 reasoning_effort must be low, high, or max; got "},
      {"moonshot", "kimi-k3", R"({"reasoning_effort":3})", 1.0, ""},
      {"moonshot", "kimi-k3", R"({"reasoning_effort":null})", 1.0, ""},
      {"moonshot", "kimi-k3", R"("reasoning_effort")", 1.0, ""},
      {"Moonshot", "kimi-k3", R"({"reasoning_effort":"medium"})", 0.2, ""},
      {"kimi", "kimi-k3", R"({"reasoning_effort":"medium"})", 0.2, ""},
      {"moonshot", "Kimi-K3-preview", R"({"reasoning_effort":"medium"})", 0.2, ""},
      {"moonshot", "kimi-k2", R"({"reasoning_effort":"medium"})", 0.2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::string(c.model) + " " + std::string(c.extension));
    ChatRequestV1 request;
    request.model = c.model;
    request.temperature = 0.2;
    request.reasoning_effort = "medium";  // the typed field is never checked
    // .value() assumes the case's extension text is valid JSON. Each table entry is.
    request.extensions.set("openai", json::parse(c.extension).value());
    const auto s = apply_kimi_k3_rules(c.provider, request);
    // This is checked before the status, so the forced 1.0 is confirmed for the failing cases as
    // well.
    EXPECT_EQ(request.temperature, c.temperature_after);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind(), transport::ProviderErrorKind::InvalidRequest);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  // With no extension and no temperature set, the rule still sets temperature to 1.0 and succeeds.
  ChatRequestV1 absent;
  absent.model = "kimi-k3";
  EXPECT_TRUE(apply_kimi_k3_rules("moonshot", absent).ok());
  EXPECT_EQ(absent.temperature, 1.0);
}

}  // namespace
}  // namespace korvel::codecs
