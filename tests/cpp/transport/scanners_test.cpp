/*
 * Tests the per-family stream usage scanners. Each scanner takes one framed line and a ParsedUsage
 * accumulator, returns whether it stored usage from that line, and on false the tests expect the
 * accumulator left as it was. Cache-read observations from successive lines are combined by
 * merge_cache_read_observation, whose precedence table is checked first. stream_usage_scanner
 * chooses a scanner by StreamFamily. A recorded Anthropic stream is also fed line by line, with
 * chunk_mentions_usage as a filter in front of the scanner.
 */
#include "korvel/transport/scanners.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "korvel/transport/linesplit.h"
#include "recorded_streams.h"

namespace korvel::transport {
namespace {

using metering::CacheReadObservation;
using metering::CacheReadSource;
using metering::CacheReadStatus;
using metering::ParsedUsage;

// Each constant pairs a cache-read status with the source it came from; the merge table below
// treats some pairs, such as an absent caller value or an unsupported origin value, as not
// allowed.
constexpr CacheReadObservation kReported{CacheReadStatus::reported, CacheReadSource::origin_usage};
constexpr CacheReadObservation kAbsent{CacheReadStatus::absent, CacheReadSource::origin_usage};
constexpr CacheReadObservation kMalformed{CacheReadStatus::malformed, CacheReadSource::origin_usage};
constexpr CacheReadObservation kCaller{CacheReadStatus::reported, CacheReadSource::caller_supplied};
constexpr CacheReadObservation kCallerAbsent{CacheReadStatus::absent, CacheReadSource::caller_supplied};
constexpr CacheReadObservation kUnsupported{CacheReadStatus::unsupported, CacheReadSource::explicit_capability};
constexpr CacheReadObservation kOriginUnsupported{CacheReadStatus::unsupported, CacheReadSource::origin_usage};

using Obs = std::optional<CacheReadObservation>;

// Each row merges a candidate into a stored value. An absent candidate never replaces reported or
// malformed; reported replaces absent and malformed; malformed replaces reported; a null candidate
// keeps what is stored. A candidate pair that is not allowed is ignored, and a stored pair that is
// not allowed counts as none, so it is dropped even when nothing replaces it.
TEST(MergeCacheReadObservation, Table) {
  struct Case {
    Obs stored, candidate, merged;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, kAbsent, kAbsent},
      {kReported, kAbsent, kReported},
      {kMalformed, kAbsent, kMalformed},
      {kAbsent, kReported, kReported},
      {kReported, kMalformed, kMalformed},
      {kMalformed, kReported, kReported},
      {kReported, std::nullopt, kReported},
      {kReported, kOriginUnsupported, kReported},  // candidate not an allowed pair
      {kCallerAbsent, kAbsent, kAbsent},           // stored pair not allowed counts as none
      {kCallerAbsent, std::nullopt, std::nullopt},
      {kCallerAbsent, kOriginUnsupported, std::nullopt},
      {kAbsent, kCaller, kCaller},
      {kCaller, kUnsupported, kUnsupported},
  };
  for (const auto& c : cases) {
    Obs stored = c.stored;
    merge_cache_read_observation(stored, c.candidate);
    EXPECT_EQ(stored, c.merged);
  }
}

// A null usage stores nothing and leaves reasoning_included unset. A CRLF line ending is accepted
// as well as LF.
TEST(ScanChatStreamUsage, OnlyANonNullUsageIsStored) {
  ParsedUsage s;
  EXPECT_FALSE(scan_chat_stream_usage(
      R"(data: {"choices":[{"index":0,"delta":{"content":"hi"}}],"usage":null})" "\n", s));
  EXPECT_EQ(s.tokens_in, 0u);
  EXPECT_FALSE(s.reasoning_included.has_value());
  ASSERT_TRUE(scan_chat_stream_usage(
      R"(data: {"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4}}})"
      "\r\n",
      s));
  // 20 prompt tokens minus the 4 cached ones gives 16 uncached input tokens; the cached part goes
  // to cache_read_tokens.
  EXPECT_EQ(s.tokens_in, 16u);
  EXPECT_EQ(s.cache_read_tokens, 4u);
  EXPECT_EQ(s.tokens_out, 5u);
  EXPECT_EQ(s.cache_read_observation, kReported);
  const ParsedUsage before = s;
  // The [DONE] sentinel and a line that fails to parse both return false, and the check after them
  // expects every field unchanged.
  EXPECT_FALSE(scan_chat_stream_usage("data: [DONE]\n", s));
  EXPECT_FALSE(scan_chat_stream_usage(R"(data: {"usage": {"prompt_tokens": 1})" "\n", s));  // not JSON
  EXPECT_EQ(s, before);
}

// Usage is read under the response member of a response.completed event or at the top level; 10
// input tokens with 2 cached give tokens_in 8.
TEST(ScanResponsesStreamUsage, UsageHolderRules) {
  ParsedUsage s;
  EXPECT_TRUE(scan_responses_stream_usage(
      R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":10,"output_tokens":3,"input_tokens_details":{"cached_tokens":2}}}})",
      s));
  EXPECT_EQ(s.tokens_in, 8u);
  EXPECT_EQ(s.cache_read_tokens, 2u);
  EXPECT_EQ(s.tokens_out, 3u);
  EXPECT_EQ(s.cache_read_observation, kReported);

  ParsedUsage top;
  EXPECT_TRUE(scan_responses_stream_usage(R"(data: {"usage":{"input_tokens":7,"output_tokens":1}})", top));
  EXPECT_EQ(top.tokens_in, 7u);

  ParsedUsage none;
  // A response member that is not an object, a null usage, the [DONE] sentinel and an event: line
  // all return false, so the shared accumulator keeps tokens_in 0.
  EXPECT_FALSE(scan_responses_stream_usage(R"(data: {"response":"x","usage":{"input_tokens":7}})", none));
  EXPECT_FALSE(scan_responses_stream_usage(R"(data: {"type":"response.created","response":{"usage":null}})", none));
  EXPECT_FALSE(scan_responses_stream_usage("data: [DONE]", none));
  EXPECT_FALSE(scan_responses_stream_usage(R"(event: {"usage":{"input_tokens":7}})", none));
  EXPECT_EQ(none.tokens_in, 0u);
}

// The cases follow the merge table: a later absent observation keeps an earlier reported one, a
// later malformed one replaces it, and a line whose usage is null leaves the observation unset.
TEST(ScanResponsesStreamUsage, ObservationAcrossLines) {
  const std::string reported =
      R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":10,"output_tokens":3,"input_tokens_details":{"cached_tokens":2}}}})";
  const std::string absent =
      R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":10,"output_tokens":3}}})";
  const std::string malformed =
      R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":10,"output_tokens":3,"input_tokens_details":{"cached_tokens":"2"}}}})";
  const std::string skipped = R"(data: {"type":"response.in_progress","response":{"usage":null}})";
  struct Case {
    std::vector<std::string> lines;
    Obs observation;
  };
  const Case cases[] = {
      {{reported, absent}, kReported},
      {{absent, reported}, kReported},
      {{reported, malformed}, kMalformed},
      {{reported, skipped}, kReported},
      {{skipped}, std::nullopt},
  };
  for (const auto& c : cases) {
    ParsedUsage s;
    for (const auto& line : c.lines) (void)scan_responses_stream_usage(line, s);
    EXPECT_EQ(s.cache_read_observation, c.observation);
  }
}

// message_start supplies input and both cache counts and sets reasoning_included. Only
// message_delta sets output tokens. Other event types, a start without usage, or a line without a
// type store nothing.
TEST(ScanAnthropicStreamUsage, StartThenDeltas) {
  ParsedUsage s;
  ASSERT_TRUE(scan_anthropic_stream_usage(
      R"(data: {"type":"message_start","message":{"usage":{"input_tokens":100,"cache_creation_input_tokens":7,"cache_read_input_tokens":50,"output_tokens":1}}})",
      s));
  EXPECT_EQ(s.tokens_in, 100u);
  EXPECT_EQ(s.cache_creation_tokens, 7u);
  EXPECT_EQ(s.cache_read_tokens, 50u);
  EXPECT_EQ(s.tokens_out, 0u);  // the start's output count is not read
  EXPECT_EQ(s.reasoning_included, true);
  ASSERT_TRUE(scan_anthropic_stream_usage(R"(data: {"type":"message_delta","usage":{"output_tokens":30}})", s));
  EXPECT_EQ(s.tokens_out, 30u);
  EXPECT_EQ(s.tokens_in, 100u);  // absent from the delta: the start's values stand
  EXPECT_EQ(s.cache_read_tokens, 50u);
  ASSERT_TRUE(scan_anthropic_stream_usage(R"(data: {"type":"message_delta","usage":{"output_tokens":31}})", s));
  EXPECT_EQ(s.tokens_out, 31u);
  EXPECT_FALSE(scan_anthropic_stream_usage(R"(data: {"type":"content_block_delta","usage":{"output_tokens":99}})", s));
  EXPECT_FALSE(scan_anthropic_stream_usage(R"(data: {"type":"message_start","message":{}})", s));
  EXPECT_FALSE(scan_anthropic_stream_usage(R"(data: {"usage":{"output_tokens":99}})", s));
  EXPECT_EQ(s.tokens_out, 31u);
}

// Counts in a delta replace the running values rather than adding to them: cache creation goes
// from 3068 to 3337, not 6405.
TEST(ScanAnthropicStreamUsage, DeltaCountsAreCumulativeTotals) {
  ParsedUsage s;
  ASSERT_TRUE(scan_anthropic_stream_usage(
      R"(data: {"type":"message_start","message":{"usage":{"input_tokens":2,"cache_creation_input_tokens":3068,"cache_read_input_tokens":0}}})",
      s));
  ASSERT_TRUE(scan_anthropic_stream_usage(
      R"(data: {"type":"message_delta","usage":{"input_tokens":6,"cache_creation_input_tokens":3337,"cache_read_input_tokens":6289,"output_tokens":198}})",
      s));
  EXPECT_EQ(s.tokens_in, 6u);
  EXPECT_EQ(s.cache_creation_tokens, 3337u);
  EXPECT_EQ(s.cache_read_tokens, 6289u);
  EXPECT_EQ(s.tokens_out, 198u);
  // Counts that are not valid counters leave the running values alone.
  ASSERT_TRUE(scan_anthropic_stream_usage(
      R"(data: {"type":"message_delta","usage":{"input_tokens":null,"cache_creation_input_tokens":-1,"cache_read_input_tokens":"7","output_tokens":200}})",
      s));
  EXPECT_EQ(s.tokens_in, 6u);
  EXPECT_EQ(s.cache_creation_tokens, 3337u);
  EXPECT_EQ(s.cache_read_tokens, 6289u);
  EXPECT_EQ(s.tokens_out, 200u);
}

// getline strips the newline, so it is put back before each line is filtered and scanned. Only the
// start and one delta store usage, and the final values equal that delta's totals.
TEST(ScanAnthropicStreamUsage, RecordedPromptCacheStreamKeepsTheGrownCounts) {
  const std::string body = testing::frame_sse(
      testing::read_fixture("anthropic/stream/stream_prompt_cache_code_execution.chunks.jsonl"), true, false);
  ParsedUsage s;
  std::istringstream in(body);
  std::string line;
  int recorded = 0;
  while (std::getline(in, line)) {
    line += "\n";
    if (chunk_mentions_usage(line) && scan_anthropic_stream_usage(line, s)) ++recorded;
  }
  EXPECT_EQ(recorded, 2);
  EXPECT_EQ(s.tokens_in, 6u);
  EXPECT_EQ(s.cache_creation_tokens, 3337u);
  EXPECT_EQ(s.cache_read_tokens, 6289u);
  EXPECT_EQ(s.tokens_out, 198u);
  EXPECT_EQ(s.reasoning_included, true);
  EXPECT_EQ(s.cache_read_observation, kReported);
}

// Without the data: prefix the scanner returns false, and even the observation set before the call
// stays as it was.
TEST(ScanAnthropicStreamUsage, NoDataPrefixChangesNothing) {
  ParsedUsage s;
  s.cache_read_observation = kAbsent;
  EXPECT_FALSE(scan_anthropic_stream_usage(
      R"({"type":"message_start","message":{"usage":{"input_tokens":1,"cache_read_input_tokens":5}}})", s));
  ParsedUsage expected;
  expected.cache_read_observation = kAbsent;
  EXPECT_EQ(s, expected);
}

// The stored tokens_out of 99 is replaced by the metadata's 3, not added to it. A chunk without
// usageMetadata leaves the earlier counts.
TEST(ScanGeminiStreamUsage, UsageMetadataIsStoredWhole) {
  ParsedUsage s;
  s.cache_read_observation = kReported;
  s.tokens_out = 99;
  ASSERT_TRUE(scan_gemini_stream_usage(
      R"(data: {"candidates":[],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":3}})" "\r\n", s));
  EXPECT_EQ(s.tokens_in, 12u);
  EXPECT_EQ(s.tokens_out, 3u);
  EXPECT_EQ(s.cache_read_observation, kReported);  // absent never overwrites
  EXPECT_FALSE(scan_gemini_stream_usage(R"(data: {"candidates":[{"content":{}}]})", s));
  EXPECT_EQ(s.tokens_in, 12u);
}

// Usage is read from delta.usage.billed_units. When a top-level usage is present it wins over the
// delta's, so tokens_in becomes 1, not 50. The two lines after that store nothing, and tokens_in
// stays 1.
TEST(ScanCohereStreamUsage, TopLevelThenDelta) {
  ParsedUsage s;
  ASSERT_TRUE(scan_cohere_stream_usage(
      R"(data: {"type":"message-end","delta":{"usage":{"billed_units":{"input_tokens":12,"output_tokens":7}}}})", s));
  EXPECT_EQ(s.tokens_in, 12u);
  EXPECT_EQ(s.tokens_out, 7u);
  ASSERT_TRUE(scan_cohere_stream_usage(
      R"(data: {"usage":{"tokens":{"input_tokens":1,"output_tokens":2}},"delta":{"usage":{"tokens":{"input_tokens":50,"output_tokens":60}}}})",
      s));
  EXPECT_EQ(s.tokens_in, 1u);
  EXPECT_FALSE(scan_cohere_stream_usage(
      R"(data: {"delta":{"usage":{"billed_units":{"input_tokens":0,"output_tokens":0}}}})", s));
  EXPECT_FALSE(scan_cohere_stream_usage(R"(data: {"delta":{"message":{}}})", s));
  EXPECT_EQ(s.tokens_in, 1u);
}

// Ollama lines are bare JSON with no data: prefix. A done:true line sets tokens_out from
// eval_count and leaves tokens_in 0 without prompt_eval_count. A prefixed line or a done:false
// line stores nothing.
TEST(ScanOllamaStreamUsage, OneJsonDocumentPerLine) {
  ParsedUsage s;
  ASSERT_TRUE(scan_ollama_stream_usage("{\"done\":true,\"eval_count\":282}\n", s));
  EXPECT_EQ(s.tokens_in, 0u);
  EXPECT_EQ(s.tokens_out, 282u);
  EXPECT_FALSE(scan_ollama_stream_usage("data: {\"eval_count\":1}\n", s));
  EXPECT_FALSE(scan_ollama_stream_usage("{\"done\":false}\n", s));
  EXPECT_EQ(s.tokens_out, 282u);
}

// When a key repeats, its last member decides, including a trailing null usage that makes the chat
// line store nothing and a second type that makes the Anthropic line a message_start. The wide
// line puts sixteen members before the repeated usage, and the last one still wins.
TEST(Scanners, RepeatedKeysReadAsTheirLastMember) {
  struct Case {
    StreamFamily family;
    const char* line;
    bool stored;
    std::uint64_t in, out;
  };
  const std::string wide_prefix = R"(data: {"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,)";
  const std::string wide = wide_prefix + R"("usage":{"prompt_tokens":1},"choices":[],"usage":{"prompt_tokens":8,"completion_tokens":3}})";
  const Case cases[] = {
      {StreamFamily::chat_completions,
       R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1},"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2}})",
       true, 9, 2},
      {StreamFamily::chat_completions, R"(data: {"usage":{"prompt_tokens":1},"choices":[{}],"usage":null})", false, 0, 0},
      {StreamFamily::chat_completions, wide.c_str(), true, 8, 3},
      {StreamFamily::responses,
       R"(data: {"response":{"usage":{"input_tokens":1}},"response":{"usage":{"input_tokens":5,"output_tokens":1}}})", true, 5,
       1},
      {StreamFamily::anthropic,
       R"(data: {"type":"message_delta","type":"message_start","message":{"usage":{"input_tokens":4}}})", true, 4, 0},
      {StreamFamily::gemini,
       R"(data: {"usageMetadata":{"promptTokenCount":1},"usageMetadata":{"promptTokenCount":2,"candidatesTokenCount":6}})",
       true, 2, 6},
      {StreamFamily::cohere,
       R"(data: {"delta":{"usage":{"billed_units":{"input_tokens":1,"output_tokens":1}}},"delta":{"usage":{"billed_units":{"input_tokens":3,"output_tokens":4}}}})",
       true, 3, 4},
      // A top-level usage, even null, is the one read.
      {StreamFamily::cohere, R"(data: {"usage":null,"delta":{"usage":{"billed_units":{"input_tokens":3}}}})", false, 0, 0},
      {StreamFamily::ollama, "{\"eval_count\":1,\"done\":true,\"eval_count\":7}\n", true, 0, 7},
  };
  for (const Case& c : cases) {
    ParsedUsage s;
    // stream_usage_scanner returns a callable with the same line-and-accumulator signature as the
    // family scanners called directly above.
    EXPECT_EQ(stream_usage_scanner(c.family)(c.line, s), c.stored) << c.line;
    EXPECT_EQ(s.tokens_in, c.in) << c.line;
    EXPECT_EQ(s.tokens_out, c.out) << c.line;
  }
}

// A line with invalid UTF-8 or an escaped lone surrogate in a string is read
// lossily: its usage counts.
TEST(Scanners, InvalidUtf8AndLoneSurrogatesKeepTheUsage) {
  // Each line carries a malformed byte sequence or an escaped lone surrogate in an unrelated
  // string, next to a valid usage whose counts must still come through.
  struct Case {
    StreamFamily family;
    std::string line;
    std::uint64_t in, out;
  } cases[] = {
      {StreamFamily::chat_completions,
       "data: {\"x\":\"\xff\",\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n", 3, 4},
      {StreamFamily::responses,
       "data: {\"type\":\"response.completed\",\"response\":{\"x\":\"\\ud800\",\"usage\":{\"input_tokens\":3,"
       "\"output_tokens\":4}}}\n",
       3, 4},
      {StreamFamily::anthropic,
       "data: {\"type\":\"message_start\",\"message\":{\"x\":\"\xED\xA0\x80\",\"usage\":{\"input_tokens\":3}}}\n", 3, 0},
      {StreamFamily::gemini,
       "data: {\"x\":\"\xC0\xAF\",\"usageMetadata\":{\"promptTokenCount\":3,\"candidatesTokenCount\":4}}\n", 3, 4},
      {StreamFamily::cohere,
       "data: {\"type\":\"message-end\",\"delta\":{\"x\":\"\xF4\x90\x80\x80\",\"usage\":{\"tokens\":{\"input_tokens\":3,"
       "\"output_tokens\":4}}}}\n",
       3, 4},
      {StreamFamily::ollama, "{\"message\":{\"content\":\"\xff\\udc00\"},\"prompt_eval_count\":3,\"eval_count\":4}\n", 3, 4},
  };
  for (const Case& c : cases) {
    ParsedUsage s;
    EXPECT_TRUE(stream_usage_scanner(c.family)(c.line, s)) << c.line;
    EXPECT_EQ(s.tokens_in, c.in) << c.line;
    EXPECT_EQ(s.tokens_out, c.out) << c.line;
  }
}

// Of the two families checked, only chat completions ends its stream with a done sentinel,
// matching the done flag that frame_sse is given for those fixtures.
TEST(Scanners, DoneSentinelOnlyForChatCompletions) {
  EXPECT_TRUE(stream_done_sentinel(StreamFamily::chat_completions));
  EXPECT_FALSE(stream_done_sentinel(StreamFamily::responses));
}

}  // namespace
}  // namespace korvel::transport
