/*
 * These are golden and unit tests for Chat Completions decoding. decode_chat_response turns a
 * parsed 2xx body, plus usage already read by metering::parse_builtin_usage, into a neutral chat
 * response whose model falls back to the request's. Each fixture under openai_chat/decode is
 * decoded, written as JSON (or as ProviderErrorV1 on failure) and compared with its matching
 * expected file. The remaining tests pin down edge cases of the decoder and its helpers: a missing
 * message, model fallback, the exact finish-reason table, usage copying and observation filtering,
 * tool-call requirements and repeated keys.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/golden.h"
#include "korvel/codecs/chat_completions.h"
#include "korvel/contract/provider_error.h"
#include "korvel/contract/response.h"
#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"
#include "korvel/metering/usage.h"
#include "korvel/transport/provider_error.h"

namespace korvel::codecs {
namespace {

using metering::CacheReadObservation;
using metering::CacheReadSource;
using metering::CacheReadStatus;
using metering::ParsedUsage;
using test::expect_golden;
using test::files_ending;
using test::fixture_path;
using test::name_without;
using test::read_file;

// This name differs from every served model in the bodies, so a test can tell when the decoder
// fell back to it.
constexpr std::string_view kRequestModel = "request-model";

// What the buffered call gets back for one 2xx body: the usage the
// transport's Chat Completions parser reads from it, then the decoder; a
// failure is written as its ProviderErrorV1 (every golden stays JSON).
std::string decode_to_json(const std::string& text) {
  auto body = json::Document::parse(text);
  // A fixture that fails to parse is returned as text, so the golden comparison shows the parse
  // error.
  if (!body.ok()) return "invalid fixture: " + body.error().to_string();
  const ParsedUsage usage = metering::parse_builtin_usage("openai", body->root());
  auto response = decode_chat_response(body->root(), usage, kRequestModel);
  if (!response.ok()) {
    std::string out;
    contract::write_provider_error_json(out, transport::to_provider_error_v1(response.error()));
    return out;
  }
  std::string out;
  contract::write_chat_response_json(out, *response);
  return out;
}

// tests/fixtures/openai_chat/decode/<case>.response.json -> <case>.expected.json
TEST(ChatDecoderGolden, BodiesGiveTheirNeutralResponses) {
  const auto cases = files_ending(fixture_path("openai_chat/decode"), ".response.json");
  // At least nine cases are required, so an empty or misplaced fixture directory fails instead of
  // passing with no comparisons.
  ASSERT_GE(cases.size(), 9u);
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    expect_golden(path.parent_path() / (name_without(path, ".response.json") + ".expected.json"),
                  decode_to_json(read_file(path)) + "\n");
  }
}

TEST(ChatDecoder, ExtensionHoldsTheWholeBody) {
  const std::string text = read_file(fixture_path("openai_chat/decode") / "body_parallel_tool_calls.response.json");
  const json::Document body = json::Document::parse(text).value();
  // Usage is passed empty; this test checks only the kept body and the tool calls.
  auto response = decode_chat_response(body.root(), {}, kRequestModel);
  ASSERT_TRUE(response.ok());
  ASSERT_EQ(response->extensions.size(), 1u);
  EXPECT_EQ(*response->extensions.find("openai"), json::parse(text).value());
  ASSERT_EQ(response->output.tool_calls.size(), 2u);
  EXPECT_EQ(response->output.tool_calls[0].id, "call_fdNz3vOBKYgOIpMdWotB9MjY");
  EXPECT_EQ(response->output.tool_calls[1].name, "get_stock_price");
  EXPECT_FALSE(response->output.content.has_value());
}

TEST(ChatDecoder, MissingMessageIsATransportFailure) {
  // Every shape without an object at choices[0].message gives the same Transport error: an empty
  // array, an empty choice, a null message, an object in place of the array, no choices, or a
  // top-level null or array.
  for (std::string_view text : {R"({"choices":[]})", R"({"choices":[{}]})", R"({"choices":[{"message":null}]})",
                                R"({"choices":{"0":1}})", R"({})", "null", "[]"}) {
    auto response = decode_chat_response(json::Document::parse(text)->root(), {}, kRequestModel);
    ASSERT_FALSE(response.ok()) << text;
    EXPECT_EQ(response.error().kind(), transport::ProviderErrorKind::Transport);
    EXPECT_EQ(response.error().message(), "OpenAI response has no choices[0].message");
  }
}

// Only a missing or null model falls back to the request. An empty string is kept as "".
TEST(ChatDecoder, ModelFallsBackToTheRequest) {
  struct Case {
    std::string_view body;
    std::string_view model;
  } cases[] = {
      {R"({"choices":[{"message":{}}]})", kRequestModel},
      {R"({"model":"served","choices":[{"message":{}}]})", "served"},
      {R"({"model":"","choices":[{"message":{}}]})", ""},
      {R"({"model":null,"choices":[{"message":{}}]})", kRequestModel},
  };
  for (const Case& c : cases) {
    const json::Document body = json::Document::parse(c.body).value();
    EXPECT_EQ(decode_chat_response(body.root(), {}, kRequestModel)->model, c.model) << c.body;
  }
}

// Matching is exact and case-sensitive, and trailing spaces are not trimmed. Anything outside the
// five known values maps to Unknown.
TEST(ChatFinishReason, ExactTable) {
  using contract::FinishReasonV1;
  EXPECT_EQ(map_chat_finish_reason("stop"), FinishReasonV1::Stop);
  EXPECT_EQ(map_chat_finish_reason("length"), FinishReasonV1::Length);
  EXPECT_EQ(map_chat_finish_reason("tool_calls"), FinishReasonV1::ToolCalls);
  EXPECT_EQ(map_chat_finish_reason("content_filter"), FinishReasonV1::ContentFilter);
  EXPECT_EQ(map_chat_finish_reason("function_call"), FinishReasonV1::FunctionCall);
  EXPECT_EQ(map_chat_finish_reason("STOP"), FinishReasonV1::Unknown);
  EXPECT_EQ(map_chat_finish_reason(""), FinishReasonV1::Unknown);
  EXPECT_EQ(map_chat_finish_reason("stop "), FinishReasonV1::Unknown);
}

// The parsed counts are copied as given, while details come from the body. The body's
// reasoning_tokens of 0 replaces the parsed 99, the largest uint64 value in audio_tokens survives
// as audio_output_tokens, and the string prompt_tokens_details is ignored. The absent time to
// first token is left out of the output.
TEST(ReadChatUsage, CopiesParsedUsageAndDetails) {
  ParsedUsage parsed{.tokens_in = 7,
                     .tokens_out = 8,
                     .cache_creation_tokens = 1,
                     .cache_read_tokens = 2,
                     .cache_read_observation = CacheReadObservation{CacheReadStatus::reported, CacheReadSource::origin_usage},
                     .reasoning_tokens = 99,
                     .reasoning_included = true,
                     .duration_ms = 1500,
                     .time_to_first_token_ms = std::nullopt};
  const auto value = json::Document::parse(
      R"({"usage":{"completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":18446744073709551615},"prompt_tokens_details":"x"}})");
  const auto usage = read_chat_usage(value->root(), parsed, metering::UsageCompleteness::partial);
  std::string out;
  metering::write_usage_v2_json(out, usage);
  EXPECT_EQ(out,
            R"({"tokens_in":7,"tokens_out":8,"cache_creation_tokens":1,"cache_read_tokens":2,)"
            R"("cache_read_observation":{"status":"reported","source":"origin_usage"},)"
            R"("audio_output_tokens":18446744073709551615,"reasoning_tokens":0,"reasoning_included":true,)"
            R"("completeness":"partial","basis":"provider_reported","attempts":0,"duration_ms":1500,"duration_source":"origin"})");
}

// The three listed status and source pairs come back with no observation. Only unsupported from
// explicit_capability is kept. A default json::Element is passed as the body.
TEST(ReadChatUsage, DisallowedObservationPairIsDropped) {
  for (CacheReadObservation o : {CacheReadObservation{CacheReadStatus::absent, CacheReadSource::caller_supplied},
                                 CacheReadObservation{CacheReadStatus::unsupported, CacheReadSource::origin_usage},
                                 CacheReadObservation{CacheReadStatus::reported, CacheReadSource::explicit_capability}}) {
    ParsedUsage parsed;
    parsed.cache_read_observation = o;
    EXPECT_FALSE(read_chat_usage(json::Element(), parsed, metering::UsageCompleteness::final).cache_read_observation);
  }
  ParsedUsage parsed;
  parsed.cache_read_observation = CacheReadObservation{CacheReadStatus::unsupported, CacheReadSource::explicit_capability};
  EXPECT_TRUE(read_chat_usage(json::Element(), parsed, metering::UsageCompleteness::final).cache_read_observation);
}

// A tool call needs a string id and a string function.name, and non-objects and default elements
// give none. Empty strings are accepted, and null arguments become "".
TEST(ReadChatToolCall, RequiresStringIdAndName) {
  auto read = [](std::string_view text) { return read_chat_tool_call(json::Document::parse(text)->root()); };
  EXPECT_FALSE(read(R"({"function":{"name":"n"}})"));
  EXPECT_FALSE(read(R"({"id":"i","function":{"name":1}})"));
  EXPECT_FALSE(read(R"({"id":"i"})"));
  EXPECT_FALSE(read(R"("x")"));
  EXPECT_FALSE(read_chat_tool_call(json::Element()));
  const auto call = read(R"({"id":"","function":{"name":"","arguments":null}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(*call, (contract::ToolCallV1{.id = "", .name = "", .arguments = "", .extensions = {}}));
}

// Repeated keys read as the last one, as the kept body (sorted, one member
// per key) shows them; escaped strings come out decoded.
TEST(ChatDecoder, RepeatedKeysReadTheLastAsTheKeptBodyDoes) {
  const std::string text =
      R"({"model":"first","choices":[{"message":{"content":"a","content":"b\u00e9","tool_calls":[)"
      R"({"id":"x","id":"y","function":{"name":"f","arguments":"{}","name":"g"}}]},)"
      R"("finish_reason":"stop","finish_reason":"length"}],"model":"last","id":1,"id":"c\"1"})";
  const json::Document body = json::Document::parse(text).value();
  auto response = decode_chat_response(body.root(), {}, kRequestModel);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->model, "last");
  EXPECT_EQ(response->id, "c\"1");
  ASSERT_TRUE(response->output.content && response->output.content->text());
  EXPECT_EQ(*response->output.content->text(), "b\xc3\xa9");
  ASSERT_EQ(response->output.tool_calls.size(), 1u);
  EXPECT_EQ(response->output.tool_calls[0].id, "y");
  EXPECT_EQ(response->output.tool_calls[0].name, "g");
  EXPECT_EQ(response->finish_reason, contract::FinishReasonV1::Length);
  EXPECT_EQ(*response->extensions.find("openai"), json::parse(text).value());
}

}  // namespace
}  // namespace korvel::codecs
