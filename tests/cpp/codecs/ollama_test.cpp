/*
 * Checks the request encoder and response decoder for the local chat wire format against golden
 * fixture files and inline JSON cases. Request tests go through encode_text, which turns neutral
 * request JSON into a request, encodes it and serialises the body. Response tests go through
 * decode, or call decode_ollama_response directly, with usage either parsed by the metering module
 * or left empty. Tool definitions, history tool calls and single tool-call reads are tested on
 * their own helpers, apart from whole requests.
 */
#include "korvel/codecs/ollama.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/golden.h"
#include "korvel/codecs/messages.h"
#include "korvel/contract/reader.h"
#include "korvel/contract/response.h"
#include "korvel/json/writer.h"
#include "korvel/metering/usage.h"

namespace korvel::codecs {
namespace {

using test::expect_golden_fixture;
using test::fixture_document;
using test::parse_document;
using test::parse_json;
using test::read_fixture;
using test::read_request;
using test::response_json;
using transport::ProviderError;
using transport::ProviderErrorKind;

// On an encoder error the message is attached to the failed expectation and an empty string is
// returned, so the caller's comparison also fails instead of dereferencing an error result.
std::string encode_text(std::string_view request_json) {
  auto body = encode_ollama_request(read_request(request_json));
  EXPECT_TRUE(body.ok()) << (body.ok() ? "" : body.error().message());
  return body.ok() ? json::to_json(*body) : std::string();
}

// --- request goldens -------------------------------------------------------

class OllamaRequestGolden : public ::testing::TestWithParam<std::string_view> {};

// Each parameter names a pair of fixtures in the same directory: <name>.request.json is encoded
// and the result compared against <name>.body.json.
TEST_P(OllamaRequestGolden, EncodesToExpectedBody) {
  const std::string name(GetParam());
  expect_golden_fixture(encode_text(read_fixture("ollama/encode/" + name + ".request.json")),
                        "ollama/encode/" + name + ".body.json");
}

// A new case needs both fixture files under ollama/encode with the new name.
INSTANTIATE_TEST_SUITE_P(Requests, OllamaRequestGolden,
                         ::testing::Values("request_full", "request_minimal", "request_extension_kept"));

// --- request rules -----------------------------------------------------------

TEST(OllamaEncode, OptionsMergeNeutralOverExtension) {
  // Neutral sampling fields override the same keys in the extension's options (temperature 0.5
  // beats 0.1), while extension-only keys such as top_k survive. keep_alive is lifted from the
  // extension to the top level of the body, and keys come out sorted.
  EXPECT_EQ(encode_text(R"({"model":"m","messages":[],"temperature":0.5,
              "extensions":{"ollama":{"keep_alive":-1,"options":{"temperature":0.1,"top_k":3}}}})"),
            R"({"keep_alive":-1,"messages":[],"model":"m","options":{"temperature":0.5,"top_k":3}})");
  // An empty extension options object and no neutral sampling fields: no "options".
  EXPECT_EQ(encode_text(R"({"model":"m","messages":[],"extensions":{"ollama":{"options":{}}}})"),
            R"({"messages":[],"model":"m"})");
  // An empty stop list still counts as a neutral field, so it alone creates an options object.
  EXPECT_EQ(encode_text(R"({"model":"m","messages":[],"stop":[]})"), R"({"messages":[],"model":"m","options":{"stop":[]}})");
}

TEST(OllamaEncode, FormatFromResponseFormat) {
  struct Case {
    std::string_view response_format;
    std::string_view format;
  };
  // Only json_object becomes the string json, and only a json_schema whose json_schema member has
  // a schema key yields that schema, even when it is null. Every other response_format, including
  // malformed ones, is passed through unchanged. In every case the extension's own format "old" is
  // dropped once response_format is present.
  const Case cases[] = {
      {R"({"type":"json_object"})", R"("json")"},
      {R"({"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object"}}})", R"({"type":"object"})"},
      {R"({"type":"json_schema","json_schema":{"name":"n"}})", R"({"json_schema":{"name":"n"},"type":"json_schema"})"},
      {R"({"type":"json_schema"})", R"({"type":"json_schema"})"},
      {R"({"type":"json_schema","json_schema":{"schema":null}})", R"(null)"},
      {R"({"type":"text"})", R"({"type":"text"})"},
      {R"({"type":1})", R"({"type":1})"},
      {R"("json")", R"("json")"},
      {R"([1])", R"([1])"},
  };
  // Each case is spliced into the same request, so the expected body differs only in its format
  // value. Streaming the case text names the failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_text(std::string(R"({"model":"m","messages":[],"response_format":)") +
                          std::string(c.response_format) + R"(,"extensions":{"ollama":{"format":"old"}}})"),
              std::string(R"({"format":)") + std::string(c.format) + R"(,"messages":[],"model":"m"})")
        << c.response_format;
  }
}

TEST(OllamaEncode, Roles) {
  // developer maps to system, and a tool message keeps its content but not its tool_call_id. An
  // assistant refusal is appended straight after the content with no separator ("a" plus "no"
  // gives "ano"), or stands alone when there is no content.
  EXPECT_EQ(encode_text(R"({"model":"m","messages":[
              {"role":"developer","content":"d"},
              {"role":"tool","tool_call_id":"t1","content":"r"},
              {"role":"assistant","content":"a","refusal":"no"},
              {"role":"assistant","refusal":"only"}]})"),
            R"({"messages":[{"content":"d","role":"system"},{"content":"r","role":"tool"},)"
            R"({"content":"ano","role":"assistant"},{"content":"only","role":"assistant"}],"model":"m"})");
}

TEST(OllamaEncode, ImageWithoutBase64MarkerIsSentWhole) {
  // Only the part after a ;base64, marker is kept, even with an empty media type. A URL without
  // the marker goes into images whole, and the text content is the empty string when every part is
  // an image.
  EXPECT_EQ(encode_text(R"({"model":"m","messages":[{"role":"user","content":[
              {"type":"image_url","image_url":"https://x.test/a.png"},{"type":"image_url","image_url":"data:;base64,QQ=="}]}]})"),
            R"({"messages":[{"content":"","images":["https://x.test/a.png","QQ=="],"role":"user"}],"model":"m"})");
}

// Messages are checked in order and the first refusal is reported, so a later function-role
// message cannot mask an earlier audio part, and the reverse. An empty model is refused before any
// message is looked at.
TEST(OllamaEncode, RefusalsFirstFailingMessageWins) {
  struct Case {
    std::string_view request;
    std::string message;
  };
  // A file part falls under the same audio-or-file message as input_audio, and it is reported
  // before the assistant's tool_calls are parsed, which is why the empty arguments in the fourth
  // case go unreported. Invalid arguments name the call id and carry the parser's own message
  // text.
  const Case cases[] = {
      {R"({"model":"","messages":[]})", "model must not be empty"},
      {R"({"model":"m","messages":[{"role":"user","content":"ok"},
          {"role":"user","content":[{"type":"input_audio","data":"x","format":"wav"}]},
          {"role":"function","name":"f","content":"x"}]})",
       std::string(msg::kOllamaAudioFile)},
      {R"({"model":"m","messages":[{"role":"function","name":"f","content":"x"},{"role":"user","content":[{"type":"file","file_id":"f"}]}]})",
       std::string(msg::kOllamaFunctionRole)},
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"file","file_id":"f"}],"tool_calls":[{"id":"c","name":"n","arguments":""}]}]})",
       std::string(msg::kOllamaAudioFile)},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c7","name":"n","arguments":"{"}]}]})",
       "tool call c7 arguments are not valid JSON: " + json::parse("{").error().to_string()},
  };
  // Every refusal is an invalid_request error carrying exactly the expected message. The request
  // text is streamed so a failure identifies its case.
  for (const auto& c : cases) {
    auto body = encode_ollama_request(read_request(c.request));
    ASSERT_FALSE(body.ok()) << c.request;
    EXPECT_EQ(body.error(), ProviderError::invalid_request(c.message)) << c.request;
  }
}

// --- buffered response -----------------------------------------------------------

class OllamaResponseGolden : public ::testing::TestWithParam<std::string_view> {};

TEST_P(OllamaResponseGolden, DecodesToExpectedResponse) {
  const std::string name(GetParam());
  const json::Document body = fixture_document("ollama/decode/" + name + ".response.json");
  // Usage is parsed from the same body with the built-in parser, so the golden output includes
  // whatever token counts the fixture has. request-model is the fallback model for bodies that
  // name none.
  const metering::ParsedUsage usage = metering::parse_builtin_usage("ollama", body.root());
  auto response = decode_ollama_response(body.root(), usage, "request-model");
  ASSERT_TRUE(response.ok()) << response.error().message();
  expect_golden_fixture(response_json(*response), "ollama/decode/" + name + ".expected.json");
}

// Each name needs both a .response.json and an .expected.json fixture under ollama/decode.
INSTANTIATE_TEST_SUITE_P(Bodies, OllamaResponseGolden,
                         ::testing::Values("doc_chat_body", "doc_chat_body_structured", "body_tool_calls_handmade"));

contract::ChatResponseV1 decode(std::string_view body_json) {
  // Passes empty usage and "req" as the request model. On failure it records an error and returns
  // a default response, so the caller's field checks still run.
  auto response = decode_ollama_response(parse_document(body_json).root(), metering::ParsedUsage{}, "req");
  EXPECT_TRUE(response.ok());
  return response.ok() ? std::move(response).value() : contract::ChatResponseV1{};
}

TEST(OllamaDecode, ToolCallsWithDoneReasonStopFinishAsStop) {
  // done_reason stop wins even though tool calls are present; the finish reason is not switched to
  // a tool-call value.
  const auto r = decode(R"({"message":{"tool_calls":[{"function":{"name":"f","arguments":{}}}]},"done_reason":"stop"})");
  ASSERT_EQ(r.output.tool_calls.size(), 1u);
  EXPECT_EQ(r.finish_reason, contract::FinishReasonV1::Stop);
}

TEST(OllamaDecode, SkippedElementsKeepTheirPosition) {
  // An element that cannot be read (no function object) is dropped, but its index still counts, so
  // the surviving call gets the generated id ollama_call_1. A string argument is kept as its JSON
  // text, quotes included.
  const auto r = decode(R"({"message":{"tool_calls":[{"id":"x"},{"function":{"name":"g","arguments":"s"}}]}})");
  ASSERT_EQ(r.output.tool_calls.size(), 1u);
  EXPECT_EQ(r.output.tool_calls[0], (contract::ToolCallV1{"ollama_call_1", "g", R"("s")", {}}));
}

TEST(OllamaDecode, DoneReasonsContentIdAndModel) {
  // length maps to Length, any other string to Unknown, and null to no finish reason at all.
  EXPECT_EQ(decode(R"({"message":{},"done_reason":"length"})").finish_reason, contract::FinishReasonV1::Length);
  EXPECT_EQ(decode(R"({"message":{},"done_reason":"load"})").finish_reason, contract::FinishReasonV1::Unknown);
  EXPECT_EQ(decode(R"({"message":{},"done_reason":null})").finish_reason, std::nullopt);
  // Empty content reads as no content, a body without created_at has no id, and a body without
  // model falls back to the request model.
  const auto r = decode(R"({"message":{"content":""}})");
  EXPECT_EQ(r.output.content, std::nullopt);
  EXPECT_EQ(r.id, std::nullopt);
  EXPECT_EQ(r.model, "req");
  // A present but empty created_at gives an empty id rather than none, even though content and
  // model have the wrong types here.
  EXPECT_EQ(decode(R"({"message":{"content":7},"model":3,"created_at":""})").id, std::string());
}

// A repeated key counts once, its last value, in what is read and in the
// native body kept (written with its keys sorted).
TEST(OllamaDecode, RepeatedKeysTakeTheLastValue) {
  // Later duplicate keys replace earlier ones at every level: the message object, model,
  // done_reason, the function name (g over f) and argument keys (b ends as 3).
  const auto r = decode(R"({"model":"a","message":{"content":"x"},"done_reason":"stop","message":{"content":"y",)"
                        R"("tool_calls":[{"function":{"name":"f","arguments":{"b":1,"a":2,"b":3},"name":"g"}}]},)"
                        R"("model":"b","done_reason":"length"})");
  EXPECT_EQ(r.model, "b");
  EXPECT_EQ(r.output.content, contract::MessageContent{std::string("y")});
  EXPECT_EQ(r.finish_reason, contract::FinishReasonV1::Length);
  ASSERT_EQ(r.output.tool_calls.size(), 1u);
  // Arguments are written with sorted keys, so input order b, a, b still yields a before b. Index
  // 0 is used for the id because the body gives none.
  EXPECT_EQ(r.output.tool_calls[0], (contract::ToolCallV1{"ollama_call_0", "g", R"({"a":2,"b":3})", {}}));
  // The decoded native body is kept under the extensions, deduplicated the same way and with
  // sorted keys.
  EXPECT_EQ(json::to_json(json::Value(r.extensions)),
            R"({"ollama":{"done_reason":"length","message":{"content":"y","tool_calls":[{"function":)"
            R"({"arguments":{"a":2,"b":3},"name":"g"}}]},"model":"b"}})");
}

TEST(OllamaDecode, BodiesWithoutMessageObjectFail) {
  // A message that is not an object, a body without message (such as a generate-style reply), or a
  // root that is not an object fails as a transport error, not an invalid request.
  for (std::string_view body : {R"({"message":"hi"})", R"({"response":"hi","done":true})", "[]"}) {
    auto r = decode_ollama_response(parse_document(body).root(), metering::ParsedUsage{}, "m");
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error(), ProviderError::transport(std::string(msg::kOllamaNoMessage))) << body;
  }
}

TEST(OllamaToolCall, Reading) {
  // The arguments object is re-serialised with sorted keys, and missing or null arguments become
  // the text null. A string id is used as given; a non-string id is replaced by
  // ollama_call_<index> (7 here). A function that is not an object, or a root that is not an
  // object, gives no call.
  EXPECT_EQ(read_ollama_tool_call(parse_document(R"({"function":{"name":"f","arguments":{"b":1,"a":2}}})").root(), 2),
            (contract::ToolCallV1{"ollama_call_2", "f", R"({"a":2,"b":1})", {}}));
  EXPECT_EQ(read_ollama_tool_call(parse_document(R"({"id":"i","function":{"name":"f"}})").root(), 0),
            (contract::ToolCallV1{"i", "f", "null", {}}));
  EXPECT_EQ(read_ollama_tool_call(parse_document(R"({"id":3,"function":{"name":"f","arguments":null}})").root(), 7),
            (contract::ToolCallV1{"ollama_call_7", "f", "null", {}}));
  EXPECT_EQ(read_ollama_tool_call(parse_document(R"({"function":"f"})").root(), 0), std::nullopt);
  EXPECT_EQ(read_ollama_tool_call(parse_document(R"([{"function":{"name":"f"}}])").root(), 0), std::nullopt);
}

// --- tool definitions and history tool calls ---------------------------------

contract::ToolCallV1 call(std::string id, std::string name, std::string arguments) {
  // Arguments are raw text that the encoder must parse, and extensions start empty.
  return {.id = std::move(id), .name = std::move(name), .arguments = std::move(arguments), .extensions = {}};
}

// strict is never emitted, a missing description is written as null rather than left out, and a
// null parameters value stays null. Each tool is wrapped as type function with keys sorted.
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
  // The arguments text is parsed and embedded as a JSON value, with surrounding whitespace
  // dropped. Strings, null and numbers are accepted, not only objects.
  contract::ToolCallV1 calls[] = {
      call("c1", "get_weather", R"( {"city":"Oslo","n":[1,2]} )"),
      call("c2", "s", R"("text")"),
      call("c3", "n", "null"),
      call("c4", "x", "12.5"),
  };
  // Call extensions are not sent: the first expected entry has no k key, and no entry carries an
  // id.
  calls[0].extensions.set("k", json::Value(true));
  auto out = encode_ollama_tool_calls(calls);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(json::to_json(json::Value(*out)),
            R"([{"function":{"arguments":{"city":"Oslo","n":[1,2]},"name":"get_weather"}},)"
            R"({"function":{"arguments":"text","name":"s"}},{"function":{"arguments":null,"name":"n"}},)"
            R"({"function":{"arguments":12.5,"name":"x"}}])");
}

// The error names the first bad call by id and stops there, so "worse", with its empty arguments,
// never appears. Columns come from the parser: 0 for empty input, 5 after the five characters
// {"a":, and 4 at the stray x.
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
    contract::ToolCallV1 calls[] = {call("ok", "f", "{}"), call("bad", "f", c.arguments), call("worse", "f", "")};
    auto out = encode_ollama_tool_calls(calls);
    ASSERT_FALSE(out.ok()) << c.arguments;
    EXPECT_EQ(out.error().kind(), transport::ProviderErrorKind::InvalidRequest);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

}  // namespace
}  // namespace korvel::codecs
