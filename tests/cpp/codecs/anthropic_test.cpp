/*
 * Tests the Anthropic codec's request encoding, content-part and element conversions, and buffered
 * response decoding. Requests go through `read_request` into `encode_anthropic_request`. The
 * result is serialized by `json::to_json`, which writes keys sorted, as the expected strings show.
 * A refused request must fail with the `InvalidRequest` kind. Responses go through
 * `decode_anthropic_response` with a parsed usage and a fallback model name. Golden fixtures cover
 * whole requests and bodies, and inline cases pin each rule and the order in which refusals are
 * checked.
 */
#include "korvel/codecs/anthropic.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "korvel/codecs/codec_support.h"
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

// On failure, the test has already been marked failed and "" is returned, so the comparisons that
// follow fail visibly instead of crashing.
std::string encode_text(std::string_view request_json) {
  auto body = encode_anthropic_request(read_request(request_json));
  EXPECT_TRUE(body.ok()) << (body.ok() ? "" : body.error().message());
  return body.ok() ? json::to_json(*body) : std::string();
}

// Returns the refusal message for comparison. An encode that succeeds fails the test and gives "".
std::string refusal_of(std::string_view request_json) {
  auto body = encode_anthropic_request(read_request(request_json));
  EXPECT_FALSE(body.ok());
  if (body.ok()) return {};
  EXPECT_EQ(body.error().kind(), ProviderErrorKind::InvalidRequest);
  return body.error().message();
}

// --- request goldens -------------------------------------------------------

class AnthropicRequestGolden : public ::testing::TestWithParam<std::string_view> {};

TEST_P(AnthropicRequestGolden, EncodesToExpectedBody) {
  const std::string name(GetParam());
  // Each "name.request.json" fixture is compared with the "name.body.json" fixture in the same
  // directory.
  expect_golden_fixture(encode_text(read_fixture("anthropic/encode/" + name + ".request.json")),
                        "anthropic/encode/" + name + ".body.json");
}

INSTANTIATE_TEST_SUITE_P(Requests, AnthropicRequestGolden,
                         ::testing::Values("request_full", "request_minimal", "request_tool_choice_none",
                                           "request_named_tool"));

// --- request rules -----------------------------------------------------------

TEST(AnthropicEncode, UserTextIsOneTextBlock) {
  // String user content becomes a one-element array holding a text block, and `max_output_tokens`
  // is sent as `max_tokens`.
  EXPECT_EQ(encode_text(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_output_tokens":5})"),
            R"({"max_tokens":5,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m"})");
}

TEST(AnthropicEncode, SystemPartsJoinWithOneLineFeed) {
  // Each system or developer message becomes one system block. Its text parts are joined by a
  // single "\n", so "a" and "b" give "a\nb". Empty content still gives a block with empty text.
  EXPECT_EQ(encode_text(R"({"model":"m","max_output_tokens":1,"messages":[
              {"role":"system","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},
              {"role":"developer","content":[]}]})"),
            R"({"max_tokens":1,"messages":[],"model":"m","system":[{"text":"a\nb","type":"text"},{"text":"","type":"text"}]})");
}

TEST(AnthropicEncode, SystemHintsReadOnlyTheirOwnPosition) {
  // Three hint elements for one block: only the first is read.
  EXPECT_EQ(encode_text(R"({"model":"m","max_output_tokens":1,"messages":[{"role":"system","content":"s"}],
              "extensions":{"anthropic":{"system":[{"other":1},{"cache_control":"x"},{"cache_control":"y"}]}}})"),
            R"({"max_tokens":1,"messages":[],"model":"m","system":[{"text":"s","type":"text"}]})");
  // A hint of any JSON type is copied.
  EXPECT_EQ(encode_text(R"({"model":"m","max_output_tokens":1,"messages":[{"role":"system","content":"s"}],
              "extensions":{"anthropic":{"system":[{"cache_control":null}]}}})"),
            R"({"max_tokens":1,"messages":[],"model":"m","system":[{"cache_control":null,"text":"s","type":"text"}]})");
}

TEST(AnthropicEncode, ToolHintsMatchByNameFirstWithHintWins) {
  // For each tool, the first hint with the same name that carries `cache_control` wins. For "a",
  // the bare {"name":"a"} is passed over, so "C2" beats "C3", and tool order follows the request's
  // tools.
  EXPECT_EQ(encode_text(R"({"model":"m","max_output_tokens":1,"messages":[],
              "tools":[{"name":"a","parameters":{}},{"name":"b","parameters":{}}],
              "extensions":{"anthropic":{"tools":[{"name":"b","cache_control":"C1"},{"name":"a"},
                                                  {"name":"a","cache_control":"C2"},{"name":"a","cache_control":"C3"}]}}})"),
            R"({"max_tokens":1,"messages":[],"model":"m","tools":[)"
            R"({"cache_control":"C2","description":null,"input_schema":{},"name":"a"},)"
            R"({"cache_control":"C1","description":null,"input_schema":{},"name":"b"}]})");
}

TEST(AnthropicEncode, NonObjectExtensionGivesNoKeysAndNoHints) {
  // When the "anthropic" extension is a string, it adds no keys and supplies no hints.
  EXPECT_EQ(encode_text(R"({"model":"m","max_output_tokens":1,"messages":[{"role":"system","content":"s"}],
              "extensions":{"anthropic":"system"}})"),
            R"({"max_tokens":1,"messages":[],"model":"m","system":[{"text":"s","type":"text"}]})");
}

TEST(AnthropicEncode, ToolChoiceModes) {
  constexpr std::string_view prefix = R"({"model":"m","max_output_tokens":1,"messages":[],"tools":[{"name":"t","parameters":{}}],"tool_choice":)";
  constexpr std::string_view tools = R"("tools":[{"description":null,"input_schema":{},"name":"t"}])";
  // "auto" stays "auto" and "required" becomes "any".
  EXPECT_EQ(encode_text(std::string(prefix) + R"("auto"})"),
            std::string(R"({"max_tokens":1,"messages":[],"model":"m","tool_choice":{"type":"auto"},)") +
                std::string(tools) + "}");
  EXPECT_EQ(encode_text(std::string(prefix) + R"("required"})"),
            std::string(R"({"max_tokens":1,"messages":[],"model":"m","tool_choice":{"type":"any"},)") +
                std::string(tools) + "}");
  // "none" drops `tool_choice` and drops the tools list as well.
  EXPECT_EQ(encode_text(std::string(prefix) + R"("none"})"), R"({"max_tokens":1,"messages":[],"model":"m"})");
}

TEST(AnthropicEncode, ThinkingDisabledRemovesExtensionsThinkingAbsentKeepsIt) {
  // Thinking that is explicitly disabled removes the extension's "thinking" key. When thinking is
  // absent from the request, the extension's value is passed through.
  EXPECT_EQ(encode_text(R"({"model":"m","max_output_tokens":1,"messages":[],"thinking":{"enabled":false},
              "extensions":{"anthropic":{"thinking":{"type":"enabled","budget_tokens":9}}}})"),
            R"({"max_tokens":1,"messages":[],"model":"m"})");
  EXPECT_EQ(encode_text(R"({"model":"m","max_output_tokens":1,"messages":[],
              "extensions":{"anthropic":{"thinking":{"type":"enabled","budget_tokens":9}}}})"),
            R"({"max_tokens":1,"messages":[],"model":"m","thinking":{"budget_tokens":9,"type":"enabled"}})");
}

TEST(AnthropicEncode, ToolCallInputIsAnyJsonValue) {
  // The arguments string is parsed as JSON, so "null" becomes a JSON null input and not the string
  // "null".
  EXPECT_EQ(encode_text(R"({"model":"m","max_output_tokens":1,"messages":[{"role":"assistant","tool_calls":[
              {"id":"i","name":"n","arguments":"null"}]}]})"),
            R"({"max_tokens":1,"messages":[{"content":[{"id":"i","input":null,"name":"n","type":"tool_use"}],)"
            R"("role":"assistant"}],"model":"m"})");
}

// --- element conversions -------------------------------------------------------

json::Array parts_blocks(std::string_view parts_json) {
  // Wraps the parts JSON as the content of one user message. If reading gives no message, an empty
  // array comes back.
  auto content = read_request(std::string(R"({"model":"m","messages":[{"role":"user","content":)") +
                              std::string(parts_json) + "}]}");
  if (content.messages.empty()) return {};
  auto blocks = anthropic_content_blocks(std::get<contract::ChatMessageV1::User>(content.messages[0].value).content);
  EXPECT_TRUE(blocks.ok());
  return blocks.ok() ? std::move(blocks).value() : json::Array{};
}

TEST(AnthropicContentParts, ImageUrls) {
  struct Case {
    std::string_view url;
    std::string_view block;
  };
  // Only a lowercase "data:" URL with ";base64," becomes a base64 source, split at the first
  // ";base64,", and the media type may be empty. Anything else, including "DATA:", is sent as a
  // URL source. "detail" is not carried over.
  const Case cases[] = {
      {"data:image/png;base64,AAAA",
       R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"})"},
      {"data:;base64,AAAA", R"({"source":{"data":"AAAA","media_type":"","type":"base64"},"type":"image"})"},
      {"data:image/png;base64,not base64!;base64,x",
       R"({"source":{"data":"not base64!;base64,x","media_type":"image/png","type":"base64"},"type":"image"})"},
      {"DATA:image/png;base64,AAAA", R"({"source":{"type":"url","url":"DATA:image/png;base64,AAAA"},"type":"image"})"},
      {"data", R"({"source":{"type":"url","url":"data"},"type":"image"})"},
      {"https://x.test/a.png", R"({"source":{"type":"url","url":"https://x.test/a.png"},"type":"image"})"},
  };
  for (const auto& c : cases) {
    const auto blocks = parts_blocks(std::string(R"([{"type":"image_url","image_url":")") + std::string(c.url) +
                                     R"(","detail":"low"}])");
    ASSERT_EQ(blocks.size(), 1u) << c.url;
    EXPECT_EQ(json::to_json(blocks[0]), c.block) << c.url;
  }
}

TEST(AnthropicContentParts, EmptyPartsGiveEmptyArrayAndTextGivesOneBlock) {
  // An empty parts array gives no blocks. A string content, even "", gives one text block.
  EXPECT_TRUE(parts_blocks("[]").empty());
  EXPECT_EQ(json::to_json(json::Value(parts_blocks(R"("")"))), R"([{"text":"","type":"text"}])");
}

TEST(AnthropicElements, SystemTextBorrowsTextsAndRefusesOtherParts) {
  const std::vector<contract::ContentPart> texts{{contract::ContentPart::Text{"a"}},
                                                 {contract::ContentPart::Text{"b"}}};
  // The result holds views of the parts' texts in order. One non-text part refuses the whole list
  // with `kAnthropicSystemTextOnly`.
  auto ok = anthropic_system_text(texts);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::string_view>{"a", "b"}));
  const std::vector<contract::ContentPart> mixed{{contract::ContentPart::Text{"a"}},
                                                 {contract::ContentPart::ImageUrl{"https://x", std::nullopt}}};
  auto bad = anthropic_system_text(mixed);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), ProviderError::invalid_request(std::string(msg::kAnthropicSystemTextOnly)));
}

TEST(AnthropicElements, ToolsWithoutDescriptionSendNullAndNeverStrict) {
  // `strict` is dropped even when true, and a missing description is sent as null.
  const std::vector<contract::ToolDefinitionV1> tools{
      {.name = "t", .description = std::nullopt, .parameters = parse_json(R"({"type":"object"})"), .strict = true}};
  EXPECT_EQ(json::to_json(json::Value(encode_anthropic_tools(tools))),
            R"([{"description":null,"input_schema":{"type":"object"},"name":"t"}])");
}

TEST(AnthropicElements, SplitBase64DataUrl) {
  // The split happens at the first ";base64,", so a later ";base64," stays in the data. A URL
  // without one gives no split.
  auto split = split_base64_data_url("image/png;base64,AA;base64,BB");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "image/png");
  EXPECT_EQ(split->second, "AA;base64,BB");
  EXPECT_FALSE(split_base64_data_url("image/png,AAAA"));
}

// --- refusals ------------------------------------------------------------------

TEST(AnthropicEncode, RefusalsInEncodingOrder) {
  struct Case {
    std::string_view request;
    std::string message;
  };
  // The order of checks: an empty model (a single space counts as empty) comes first. It is
  // followed by the function role, audio and file parts, data URLs without base64, non-text system
  // parts, and tool-call arguments. The missing `max_output_tokens` is checked last, after all
  // messages. The argument errors name the first bad call and quote `json::parse`'s own error
  // text.
  const Case cases[] = {
      {R"({"model":" ","messages":[{"role":"function","name":"f","content":"x"}]})", "model must not be empty"},
      {R"({"model":"m","messages":[{"role":"function","name":"f","content":"x"}]})",
       std::string(msg::kAnthropicFunctionRole)},
      {R"({"model":"m","max_output_tokens":1,"messages":[{"role":"user","content":[{"type":"input_audio","data":"x","format":"wav"}]}]})",
       std::string(msg::kAnthropicAudioFile)},
      {R"({"model":"m","max_output_tokens":1,"messages":[{"role":"tool","tool_call_id":"t","content":[{"type":"file","file_id":"f"}]}]})",
       std::string(msg::kAnthropicAudioFile)},
      {R"({"model":"m","max_output_tokens":1,"messages":[{"role":"assistant","content":[{"type":"image_url","image_url":"data:image/png,AAAA"}]}]})",
       std::string(msg::kInvalidBase64DataUrl)},
      {R"({"model":"m","max_output_tokens":1,"messages":[{"role":"developer","content":[{"type":"image_url","image_url":"https://x"}]}]})",
       std::string(msg::kAnthropicSystemTextOnly)},
      // Content parts are checked before the tool calls of the same message.
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"file","file_id":"f"}],"tool_calls":[{"id":"c","name":"n","arguments":""}]}]})",
       std::string(msg::kAnthropicAudioFile)},
      {R"({"model":"m","max_output_tokens":1,"messages":[{"role":"assistant","tool_calls":[{"id":"c9","name":"n","arguments":""}]}]})",
       "tool call c9 arguments are not valid JSON: " + json::parse("").error().to_string()},
      {R"({"model":"m","max_output_tokens":1,"messages":[{"role":"assistant","tool_calls":[{"id":"c1","name":"n","arguments":"{}"},{"id":"c2","name":"n","arguments":"{"}]}]})",
       "tool call c2 arguments are not valid JSON: " + json::parse("{").error().to_string()},
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", std::string(msg::kAnthropicMaxTokens)},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.request), c.message) << c.request;
}

// --- buffered response -----------------------------------------------------------

class AnthropicResponseGolden : public ::testing::TestWithParam<std::string_view> {};

TEST_P(AnthropicResponseGolden, DecodesToExpectedResponse) {
  const std::string name(GetParam());
  // Usage is parsed from the same body by the built-in "anthropic" usage parser, as in a real
  // buffered call.
  const json::Document body = fixture_document("anthropic/decode/" + name + ".response.json");
  const metering::ParsedUsage usage = metering::parse_builtin_usage("anthropic", body.root());
  auto response = decode_anthropic_response(body.root(), usage, "request-model");
  ASSERT_TRUE(response.ok()) << response.error().message();
  expect_golden_fixture(response_json(*response), "anthropic/decode/" + name + ".expected.json");
}

INSTANTIATE_TEST_SUITE_P(Bodies, AnthropicResponseGolden,
                         ::testing::Values("body_text_sonnet45_vercel", "body_tool_use",
                                           "body_server_tool_code_execution", "body_thinking_handmade"));

contract::ChatResponseV1 decode(std::string_view body_json) {
  // Decodes with empty usage and "req" as the request model. A failed decode fails the test and
  // gives a default response.
  auto response = decode_anthropic_response(parse_document(body_json).root(), metering::ParsedUsage{}, "req");
  EXPECT_TRUE(response.ok());
  return response.ok() ? std::move(response).value() : contract::ChatResponseV1{};
}

TEST(AnthropicDecode, EmptyContentGivesBareOutput) {
  const auto r = decode(R"({"content":[]})");
  EXPECT_EQ(r.id, std::nullopt);
  EXPECT_EQ(r.model, "req");
  EXPECT_EQ(r.output, contract::AssistantOutputV1{});
  EXPECT_EQ(r.finish_reason, std::nullopt);
  // The native body is kept under extensions["anthropic"], even when the content is empty.
  EXPECT_EQ(json::to_json(json::Value(r.extensions)), R"({"anthropic":{"content":[]}})");
}

TEST(AnthropicDecode, TextsConcatenateAndEmptyTextsGiveNoContent) {
  // Non-string texts are skipped and the string texts are concatenated, so "a", 7, "b" give "ab".
  // If only empty or missing texts remain, there is no content at all.
  EXPECT_EQ(decode(R"({"content":[{"type":"text","text":"a"},{"type":"text","text":7},{"type":"text","text":"b"}]})")
                .output.content,
            contract::MessageContent{std::string("ab")});
  EXPECT_EQ(decode(R"({"content":[{"type":"text","text":""},{"type":"text"}]})").output.content, std::nullopt);
}

TEST(AnthropicDecode, ToolUseArgumentsAreCompactSortedJson) {
  // Only object blocks of type `tool_use` count: the string, the `server_tool_use` block and the
  // numeric type are skipped, leaving three calls. The input is written as compact JSON with
  // sorted keys. A missing input becomes "null", and a non-string id or name becomes "".
  const auto r = decode(R"({"content":[
      {"type":"tool_use","id":"a","name":"f","input":{"b": 1, "a": [true, null]}},
      {"type":"tool_use","name":"g"},
      {"type":"tool_use","id":5,"input":"x"},
      "not an object", {"type":"server_tool_use","id":"s"}, {"type":1}]})");
  ASSERT_EQ(r.output.tool_calls.size(), 3u);
  EXPECT_EQ(r.output.tool_calls[0], (contract::ToolCallV1{"a", "f", R"({"a":[true,null],"b":1})", {}}));
  EXPECT_EQ(r.output.tool_calls[1], (contract::ToolCallV1{"", "g", "null", {}}));
  EXPECT_EQ(r.output.tool_calls[2], (contract::ToolCallV1{"", "", R"("x")", {}}));
}

// A repeated key counts once, its last value, in what is read and in the
// native body kept (written with its keys sorted).
TEST(AnthropicDecode, RepeatedKeysTakeTheLastValue) {
  // Last values win throughout. The second content array's first block has the type "thinking", so
  // its "text" is ignored and "t" is reported as reasoning. The last `stop_reason` "end_turn"
  // gives Stop, and the last "z" is 4.
  const auto r = decode(R"({"id":"1","content":[{"type":"text","text":"a"}],"stop_reason":"max_tokens",)"
                        R"("content":[{"type":"text","text":"b","type":"thinking","thinking":"t"},)"
                        R"({"type":"tool_use","input":{"z":1,"a":{"y":2,"x":3},"z":4}}],"id":"2","stop_reason":"end_turn"})");
  EXPECT_EQ(r.id, "2");
  EXPECT_EQ(r.output.content, std::nullopt);
  EXPECT_EQ(r.finish_reason, contract::FinishReasonV1::Stop);
  ASSERT_EQ(r.output.tool_calls.size(), 1u);
  EXPECT_EQ(r.output.tool_calls[0].arguments, R"({"a":{"x":3,"y":2},"z":4})");
  EXPECT_EQ(json::to_json(json::Value(r.extensions)),
            R"({"anthropic":{"content":[{"text":"b","thinking":"t","type":"thinking"},)"
            R"({"input":{"a":{"x":3,"y":2},"z":4},"type":"tool_use"}],"id":"2","stop_reason":"end_turn"},)"
            R"("reasoning":"t"})");
}

TEST(AnthropicDecode, StopReasons) {
  struct Case {
    std::string_view stop;
    std::optional<contract::FinishReasonV1> reason;
  };
  using F = contract::FinishReasonV1;
  // `end_turn`, `pause_turn` and `stop_sequence` map to Stop. `max_tokens` and
  // `model_context_window_exceeded` map to Length, and `tool_use` maps to ToolCalls. Other
  // strings, including differently cased ones, give Unknown, while null or a number give no
  // reason.
  const Case cases[] = {
      {R"("end_turn")", F::Stop},      {R"("pause_turn")", F::Stop},
      {R"("stop_sequence")", F::Stop}, {R"("max_tokens")", F::Length},
      {R"("model_context_window_exceeded")", F::Length},
      {R"("tool_use")", F::ToolCalls}, {R"("refusal")", F::Unknown},
      {R"("END_TURN")", F::Unknown},   {"null", std::nullopt},
      {"3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(std::string(R"({"content":[],"stop_reason":)") + std::string(c.stop) + "}").finish_reason,
              c.reason)
        << c.stop;
  }
}

TEST(AnthropicDecode, IdAndModelOnlyWhenStrings) {
  // A non-string id is absent and a non-string model falls back to the request model. Empty
  // strings are kept.
  const auto r = decode(R"({"content":[],"id":42,"model":7})");
  EXPECT_EQ(r.id, std::nullopt);
  EXPECT_EQ(r.model, "req");
  const auto e = decode(R"({"content":[],"id":"","model":""})");
  EXPECT_EQ(e.id, std::string());
  EXPECT_EQ(e.model, "");
}

TEST(AnthropicDecode, UsageFromParsedUsage) {
  metering::ParsedUsage usage;
  usage.tokens_in = 10;
  usage.tokens_out = 4;
  usage.cache_creation_tokens = 3;
  usage.cache_read_tokens = 2;
  usage.reasoning_tokens = 0;
  usage.duration_ms = 120;
  // The reasoning count and the cache-read observation do not appear in the written usage. The
  // usage is marked final and provider-reported, with 0 attempts and an "origin" duration source.
  usage.cache_read_observation = metering::CacheReadObservation{.status = metering::CacheReadStatus::unsupported,
                                                                .source = metering::CacheReadSource::origin_usage};
  auto r = decode_anthropic_response(parse_document(R"({"content":[]})").root(), usage, "m");
  ASSERT_TRUE(r.ok());
  std::string text;
  metering::write_usage_v2_json(text, r->usage);
  EXPECT_EQ(text,
            R"({"tokens_in":10,"tokens_out":4,"cache_creation_tokens":3,"cache_read_tokens":2,)"
            R"("completeness":"final","basis":"provider_reported","attempts":0,"duration_ms":120,"duration_source":"origin"})");
}

TEST(AnthropicDecode, BodiesWithoutContentArrayFail) {
  // The root must be an object whose "content" is an array. A string content, an array root, an
  // empty object or null each fail with `kAnthropicNoContent`.
  for (std::string_view body : {R"({"content":"text"})", R"([{"content":[]}])", R"({})", "null"}) {
    auto r = decode_anthropic_response(parse_document(body).root(), metering::ParsedUsage{}, "m");
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error(), ProviderError::transport(std::string(msg::kAnthropicNoContent))) << body;
  }
}

}  // namespace
}  // namespace korvel::codecs
