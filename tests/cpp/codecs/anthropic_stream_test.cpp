/*
 * Tests the Anthropic streaming decoder at three levels: whole SSE bodies, single payloads and
 * running usage. The whole-body tests feed raw bytes, cut into chunks at chosen offsets, through
 * `observe` and `new_anthropic_stream_decoder`, then compare the event lines with golden fixtures
 * or inline strings. The payload tests call `decode_anthropic_stream_payload` directly, one
 * payload at a time. They share one `AnthropicStreamState` across calls, so the order of calls
 * within a test matters: the first `message_start` or a tool start is remembered.
 * `anthropic_running_usage` is tested apart, on hand-built chunks, for when partial usage events
 * go out.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/golden.h"
#include "family_stream.h"
#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/messages.h"
#include "korvel/transport/linesplit.h"

namespace korvel::codecs {
namespace {

using namespace test;
using Event = contract::ChatStreamEventV1;
using transport::StreamFamily;

// The cuts are byte offsets at which the body is split into separate chunks, and an empty vector
// sends the body as one chunk. The result is one line per decoded item: an event's JSON, or
// "error: ..." for a failure, as the expected strings below show.
std::string decode_body(std::string_view body, const std::vector<std::size_t>& cuts) {
  return decode_text(&new_anthropic_stream_decoder, observe(body, cuts, StreamFamily::anthropic));
}

// Fixtures named ".chunks.jsonl" are framed into an SSE body by `frame_sse` first. Other fixtures
// are already SSE text and are used as read.
std::string body_of(const std::string& name) {
  const std::string raw = read_fixture("anthropic/stream/" + name);
  return name.ends_with(".chunks.jsonl") ? frame_sse(raw) : raw;
}

// Recorded and hand-made streams: decoded in one chunk and with one chunk
// per SSE event, each against its expected events.
class AnthropicStreamGolden : public ::testing::TestWithParam<std::string_view> {};

TEST_P(AnthropicStreamGolden, WholeAndPerEvent) {
  const std::string name(GetParam());
  const std::string body = body_of(name);
  // The stem keeps the name up to its first dot. For example,
  // "stream_thinking_sonnet45.chunks.jsonl" gives "anthropic/stream/stream_thinking_sonnet45", so
  // both the ".events.jsonl" and ".per_event.events.jsonl" goldens sit beside the fixture.
  const std::string stem = "anthropic/stream/" + name.substr(0, name.find('.'));
  expect_golden_fixture(decode_body(body, {}), stem + ".events.jsonl");
  // `event_cuts` puts one cut at each SSE event boundary, so each event arrives in its own chunk.
  expect_golden_fixture(decode_body(body, event_cuts(body)), stem + ".per_event.events.jsonl");
}

// Every split point gives the one-shot events. Partial usage events follow
// the chunks in which the transport saw the usage change, so they are
// compared apart: at least one whenever the one-shot has one, and never more
// than the events that carry usage.
TEST_P(AnthropicStreamGolden, EverySplitGivesTheOneShotEvents) {
  // Lines containing this marker are partial usage events. Their number depends on chunking, so
  // they are compared apart from the other lines.
  constexpr std::string_view kPartial = "\"completeness\":\"partial\"";
  const std::string name(GetParam());
  const std::string body = body_of(name);
  const std::string whole = decode_body(body, {});
  const std::string whole_final = without_lines_containing(whole, kPartial);
  // Counts the body lines that mention "usage". This bounds how many partial usage events any
  // split may produce.
  const std::size_t usage_lines = count_lines_containing(body, "\"usage\"");
  auto check = [&](const std::string& split, std::string_view where) {
    // With the partial usage lines removed, the split decode must match the one-shot decode line
    // for line.
    ASSERT_EQ(without_lines_containing(split, kPartial), whole_final) << where;
    const std::size_t partial = count_lines_containing(split, kPartial);
    // `whole` differs from `whole_final` only when the one-shot decode had a partial usage line.
    // Only then must the split decode produce at least one.
    if (whole != whole_final) {
      ASSERT_GE(partial, 1u) << where;
    }
    ASSERT_LE(partial, usage_lines) << where;
  };
  // Tries every single cut. A body of N bytes gives N-1 decodes of two chunks each, so no byte
  // offset is missed.
  for (std::size_t cut = 1; cut < body.size(); ++cut) check(decode_body(body, {cut}), "split at " + std::to_string(cut));
  std::vector<std::size_t> every;
  // Cutting at every offset gives a stream of one-byte chunks, which is the finest split possible.
  for (std::size_t cut = 1; cut < body.size(); ++cut) every.push_back(cut);
  check(decode_body(body, every), "one byte per chunk");
}

// The "handmade" fixtures cover an upstream error and edge cases. The ".chunks.jsonl" fixtures are
// framed into SSE by `body_of` before decoding.
INSTANTIATE_TEST_SUITE_P(Streams, AnthropicStreamGolden,
                         ::testing::Values("stream_tool_use_sonnet45.sse", "stream_beta_structured.sse",
                                           "stream_thinking_sonnet45.chunks.jsonl",
                                           "stream_prompt_cache_code_execution.chunks.jsonl",
                                           "stream_upstream_error_handmade.sse", "stream_edge_cases_handmade.sse"));

// --- payload step ------------------------------------------------------------

std::vector<std::string> step(AnthropicStreamState& state, std::string_view payload_json,
                              std::optional<transport::ProviderError>* error = nullptr) {
  std::vector<Event> out;
  // The model "req-model" is the fallback used when a `message_start` carries no model, as the
  // next test shows. `step_lines` turns the result and the collected events into JSON lines. When
  // `error` is non-null, the tests below read the provider error from it.
  auto e = decode_anthropic_stream_payload(state, parse_document(payload_json).root(), 1, "req-model", out);
  return test::step_lines(std::move(e), out, error, payload_json);
}

// `response_start` goes out only for the first `message_start` on a state, so the second call is
// empty even though it has an id. A missing message gives a null id and the request model. Empty
// strings are kept as they are and do not fall back.
TEST(AnthropicStreamPayload, MessageStartOnceWithFallbacks) {
  AnthropicStreamState state;
  EXPECT_EQ(step(state, R"({"type":"message_start"})"),
            std::vector<std::string>{R"({"event":"response_start","id":null,"model":"req-model"})"});
  EXPECT_TRUE(step(state, R"({"type":"message_start","message":{"id":"x","model":"y"}})").empty());
  AnthropicStreamState fresh;
  EXPECT_EQ(step(fresh, R"({"type":"message_start","message":{"id":"","model":""}})"),
            std::vector<std::string>{R"({"event":"response_start","id":"","model":""})"});
}

TEST(AnthropicStreamPayload, IndexRule) {
  AnthropicStreamState state;
  struct Case {
    std::string_view index;
    std::uint32_t value;
  };
  // Only non-negative integers count as an index, reduced to their low 32 bits. 4294967297 is
  // 2^32+1, which gives 1, and 18446744073709551615 is 2^64-1, which gives 4294967295. A negative,
  // fractional or string index becomes 0.
  const Case cases[] = {{"4294967297", 1}, {"-1", 0}, {"1.5", 0}, {"\"3\"", 0}, {"7", 7}, {"18446744073709551615", 4294967295u}};
  for (const auto& c : cases) {
    const auto lines = step(state, std::string(R"({"type":"content_block_delta","index":)") + std::string(c.index) +
                                       R"(,"delta":{"type":"input_json_delta","partial_json":"p"}})");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"event":"tool_call_arguments_delta","index":)" + std::to_string(c.value) + R"(,"delta":"p"})")
        << c.index;
  }
}

TEST(AnthropicStreamPayload, DeltasWithMissingMembersAreEmpty) {
  AnthropicStreamState state;
  // A non-string or missing `text`/`thinking` still gives an empty delta. `signature_delta` and a
  // missing `delta` give nothing. Type matching is case-sensitive ("Message_Start" is ignored),
  // and a non-string type or a non-object payload is skipped.
  EXPECT_EQ(step(state, R"({"type":"content_block_delta","delta":{"type":"text_delta","text":5}})"),
            std::vector<std::string>{R"({"event":"text_delta","delta":""})"});
  EXPECT_EQ(step(state, R"({"type":"content_block_delta","delta":{"type":"thinking_delta"}})"),
            std::vector<std::string>{R"({"event":"reasoning_delta","delta":""})"});
  EXPECT_TRUE(step(state, R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":"s"}})").empty());
  EXPECT_TRUE(step(state, R"({"type":"content_block_delta"})").empty());
  EXPECT_TRUE(step(state, R"({"type":"Message_Start"})").empty());
  EXPECT_TRUE(step(state, R"({"type":7})").empty());
  EXPECT_TRUE(step(state, R"(["message_start"])").empty());
}

TEST(AnthropicStreamPayload, RepeatedKeysTakeTheLastValue) {
  AnthropicStreamState state;
  // Repeated keys resolve to their last value at every level. Here the second "type" makes this a
  // `content_block_delta`, and the second "text" gives "b".
  EXPECT_EQ(step(state, R"({"type":"message_delta","delta":{"type":"text_delta","text":"a","text":"b"},)"
                        R"("index":1,"type":"content_block_delta","index":2})"),
            std::vector<std::string>{R"({"event":"text_delta","delta":"b"})"});
  // The second `content_block` and the last `index` win, so the block is a tool start at index 3
  // with id "j". A missing name becomes "".
  EXPECT_EQ(step(state, R"({"type":"content_block_start","index":1,"content_block":{"type":"text"},)"
                        R"("content_block":{"type":"tool_use","id":"i","id":"j"},"index":3})"),
            std::vector<std::string>{R"({"event":"tool_call_start","index":3,"id":"j","name":""})"});
}

TEST(AnthropicStreamPayload, RepeatedToolStartsAndStops) {
  AnthropicStreamState state;
  const std::string start = R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"i"}})";
  // A repeated start at the same index is emitted again. The stop, however, gives `tool_call_end`
  // only once per index: the second stop is empty.
  EXPECT_EQ(step(state, start), std::vector<std::string>{R"({"event":"tool_call_start","index":2,"id":"i","name":""})"});
  EXPECT_EQ(step(state, start).size(), 1u);
  EXPECT_EQ(step(state, R"({"type":"content_block_stop","index":2})"),
            std::vector<std::string>{R"({"event":"tool_call_end","index":2})"});
  EXPECT_TRUE(step(state, R"({"type":"content_block_stop","index":2})").empty());
}

TEST(AnthropicStreamPayload, StopReasons) {
  AnthropicStreamState state;
  // `max_tokens` maps to "length", while "refusal" has no mapping and gives "unknown". A null or
  // absent `stop_reason` gives no finish event.
  EXPECT_EQ(step(state, R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"),
            std::vector<std::string>{R"({"event":"finish","reason":"length"})"});
  EXPECT_EQ(step(state, R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})"),
            std::vector<std::string>{R"({"event":"finish","reason":"unknown"})"});
  EXPECT_TRUE(step(state, R"({"type":"message_delta","delta":{"stop_reason":null}})").empty());
  EXPECT_TRUE(step(state, R"({"type":"message_delta"})").empty());
}

// An upstream error event ends the stream with an error item instead of
// letting it end as if complete.
TEST(AnthropicStreamPayload, UpstreamErrorMessages) {
  struct Case {
    std::string_view payload;
    std::string_view message;
  };
  // The message is chosen in this order: `error.message` if it is a string, else `error` itself if
  // it is a string, else the top-level `message`, else the default text. The same order applies
  // when the "type" is missing or is not a string.
  const Case cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "Overloaded"},
      {R"({"type":"error","error":"plain text","message":"top"})", "plain text"},
      {R"({"type":"error","error":{"message":7},"message":"top"})", "top"},
      {R"({"type":"error","error":{"type":"api_error"}})", msg::kAnthropicStreamErrorDefault},
      {R"({"type":"error"})", msg::kAnthropicStreamErrorDefault},
      // A gateway's error object, without a "type" or with one that is no string.
      {R"({"error":{"message":"quota exhausted","type":"server_error"}})", "quota exhausted"},
      {R"({"error":"plain text","message":"top"})", "plain text"},
      {R"({"error":{"message":7},"type":7,"message":"top"})", "top"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh state, so no earlier payload affects which error comes out.
    AnthropicStreamState state;
    std::optional<transport::ProviderError> error;
    EXPECT_TRUE(step(state, c.payload, &error).empty());
    ASSERT_TRUE(error) << c.payload;
    // Every upstream error is reported as a transport-kind `ProviderError` that carries the chosen
    // message.
    EXPECT_EQ(*error, transport::ProviderError::transport(std::string(c.message))) << c.payload;
  }
  // An "error" member beside a string "type" is that type's payload.
  AnthropicStreamState state;
  // Under the type `message_delta`, the "error" member is ignored and the stop reason still maps
  // to "stop".
  EXPECT_EQ(step(state, R"({"type":"message_delta","error":{"message":"m"},"delta":{"stop_reason":"end_turn"}})"),
            std::vector<std::string>{R"({"event":"finish","reason":"stop"})"});
  EXPECT_TRUE(step(state, R"({"type":"ping","error":{"message":"m"}})").empty());
  // A null "error" is none: untyped, the payload is skipped like any other.
  EXPECT_TRUE(step(state, R"({"error":null})").empty());
  // A null "error" with a non-string "type" is neither an error nor a known payload, so it is
  // skipped.
  EXPECT_TRUE(step(state, R"({"error":null,"type":7,"message":"top"})").empty());
}

// A gateway's error object after some text ends the stream there: the text
// stands, and neither the finish nor any usage of the lines after it follows.
TEST(AnthropicStreamDecoder, UntypedErrorObjectEndsTheStream) {
  const std::string body =
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":5}}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n"
      "data: {\"error\":{\"message\":\"quota exhausted\",\"type\":\"server_error\"}}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":3}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  // The model falls back to "request-model" because `message_start` has none. No usage event
  // appears, not even one for the input count, and nothing from the lines after the error is
  // emitted.
  EXPECT_EQ(decode_body(body, {}),
            "{\"event\":\"response_start\",\"id\":\"m\",\"model\":\"request-model\"}\n"
            "{\"event\":\"text_delta\",\"delta\":\"Hi\"}\n"
            "error: transport error: quota exhausted\n");
}

// --- running usage -------------------------------------------------------------

TEST(AnthropicRunningUsage, OnePartialEventPerChange) {
  // The state remembers the last usage snapshot sent, so an unchanged snapshot is not sent again.
  AnthropicStreamState state;
  metering::ParsedUsage a;
  a.tokens_in = 10;
  a.tokens_out = 1;
  transport::ObservedChunk chunk;
  chunk.latest_usage = a;
  std::vector<Event> out;
  // The same chunk is passed twice with 2 attempts, and only the first call emits an event.
  anthropic_running_usage(state, chunk, 2, out);
  anthropic_running_usage(state, chunk, 2, out);
  ASSERT_EQ(out.size(), 1u);
  std::string text;
  contract::write_stream_event_json(text, out[0]);
  EXPECT_EQ(text,
            R"({"event":"usage","usage":{"tokens_in":10,"tokens_out":1,"cache_creation_tokens":0,"cache_read_tokens":0,)"
            R"("completeness":"partial","basis":"provider_reported","attempts":2}})");
  chunk.latest_usage->duration_ms = 5;  // a change in any field counts
  anthropic_running_usage(state, chunk, 2, out);
  EXPECT_EQ(out.size(), 2u);
  transport::ObservedChunk empty;
  // A chunk with no `latest_usage` emits nothing and leaves the remembered snapshot unchanged.
  anthropic_running_usage(state, empty, 2, out);
  EXPECT_EQ(out.size(), 2u);

  // A chunk with a final snapshot that differs: once the output count was
  // read, the frame sends it as the final usage and nothing goes out here;
  // before that, it goes out here as one more partial event, once.
  chunk.final_usage = chunk.latest_usage;
  chunk.final_usage->tokens_out = 99;
  // The copy starts from the same last-sent snapshot as `state`, so the two branches differ only
  // in `output_count_read`.
  AnthropicStreamState counted = state;
  counted.output_count_read = true;
  anthropic_running_usage(counted, chunk, 2, out);
  EXPECT_EQ(out.size(), 2u);
  anthropic_running_usage(state, chunk, 2, out);
  // The second call sees the final snapshot already sent, so `out` stays at three events.
  anthropic_running_usage(state, chunk, 2, out);
  ASSERT_EQ(out.size(), 3u);
  const auto& last = std::get<Event::Usage>(out[2].value).usage;
  EXPECT_EQ(last.tokens_out, 99u);
  EXPECT_EQ(last.completeness, metering::UsageCompleteness::partial);
}

// The usage events of a stream by how far it got: the end-of-body snapshot
// is the call's final usage only after a "message_delta" with "usage" (the
// payload the output count comes from); before that the stream has only
// partial usage, the last of them what was seen.
TEST(AnthropicStreamDecoder, FinalUsageOnlyOnceTheOutputCountCame) {
  constexpr std::string_view kStart =
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":5,"
      "\"output_tokens\":1}}}\n\n";
  // In `kStart`, the "output_tokens":1 never shows up: the partial events below read 5/0. The
  // output count is taken only from the `message_delta` usage (7).
  constexpr std::string_view kText =
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n";
  constexpr std::string_view kDelta =
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":7}}\n\n";
  constexpr std::string_view kDeltaWithoutUsage =
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n";
  constexpr std::string_view kStop = "data: {\"type\":\"message_stop\"}\n\n";
  auto cat = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out += part;
    return out;
  };
  auto without_last_line_feeds = [](std::string body) {
    while (body.ends_with('\n')) body.pop_back();
    return body;
  };
  struct Case {
    const char* name;
    std::string body;
    bool per_event;  // one chunk per SSE event, else the body in one
    // The usage events in order: "partial" or "final", the input and output
    // counts.
    std::vector<std::string> usage;
  } cases[] = {
      {"cut after text", cat({kStart, kText}), false, {"partial 5/0"}},
      {"cut after text, per event", cat({kStart, kText}), true, {"partial 5/0"}},
      {"message_delta without usage", cat({kStart, kText, kDeltaWithoutUsage, kStop}), false, {"partial 5/0"}},
      {"message_start on a last line without LF", without_last_line_feeds(std::string(kStart)), false,
       {"partial 5/0"}},
      {"message_delta, no message_stop", cat({kStart, kText, kDelta}), false, {"partial 5/7", "final 5/7"}},
      {"message_delta and message_stop", cat({kStart, kText, kDelta, kStop}), false, {"partial 5/7", "final 5/7"}},
      {"message_delta and message_stop, per event", cat({kStart, kText, kDelta, kStop}), true,
       {"partial 5/0", "partial 5/7", "final 5/7"}},
      {"message_delta on a last line without LF", without_last_line_feeds(cat({kStart, kText, kDelta})), false,
       {"partial 5/0", "final 5/7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoder is built over the observed chunks with "m" as the request model.
    transport::EventStream decoder = new_anthropic_stream_decoder(
        transport::vector_stream(observe(c.body, c.per_event ? event_cuts(c.body) : std::vector<std::size_t>{},
                                         StreamFamily::anthropic)),
        "m");
    std::vector<std::string> usage;
    for (const auto& item : test::drain(std::move(decoder))) {
      ASSERT_TRUE(item.ok());
      const auto* u = std::get_if<Event::Usage>(&item.value().value);
      if (u == nullptr) continue;
      const bool final = u->usage.completeness == metering::UsageCompleteness::final;
      usage.push_back(std::string(final ? "final " : "partial ") + std::to_string(u->usage.tokens_in) + "/" +
                      std::to_string(u->usage.tokens_out));
      // Only the final usage carries the outcome "success". Partial usage has no outcome.
      EXPECT_EQ(u->usage.outcome, final ? std::optional<std::string>("success") : std::nullopt);
    }
    EXPECT_EQ(usage, c.usage);
  }
}

TEST(AnthropicStreamDecoder, LineLimitAndByteStreamErrors) {
  // "data: " plus `kMaxUnterminatedLine` bytes of 'x' is six bytes over the limit. Its prefix of
  // exactly `kMaxUnterminatedLine` bytes is at the limit.
  std::string unterminated = "data: " + std::string(transport::kMaxUnterminatedLine, 'x');
  std::vector<transport::ByteStreamItem> items = observe(unterminated.substr(0, transport::kMaxUnterminatedLine),
                                                         {}, StreamFamily::anthropic);
  // Accepted, but the body then held no payload at all.
  EXPECT_EQ(decode_text(&new_anthropic_stream_decoder, std::move(items)),
            "error: transport error: error decoding response body\n");
  // The full line is six bytes past the limit, so the decoder reports the 8388608-byte
  // line-boundary error instead of a missing payload.
  items = observe(unterminated, {}, StreamFamily::anthropic);
  EXPECT_EQ(decode_text(&new_anthropic_stream_decoder, std::move(items)),
            "error: transport error: upstream stream exceeded 8388608 bytes with no line boundary\n");

  // The body holds one complete event followed by a truncated one.
  std::vector<transport::ByteStreamItem> failing = observe(
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\ndata: {\"type\":\"content", {},
      StreamFamily::anthropic);
  failing.pop_back();  // no end-of-body item: the body failed
  failing.emplace_back(fail(transport::ProviderError::transport("request or response body error")));
  // The complete event before the failure is still emitted. The truncated data is dropped and the
  // body's own error is reported.
  EXPECT_EQ(decode_text(&new_anthropic_stream_decoder, std::move(failing)),
            "{\"event\":\"response_start\",\"id\":\"m\",\"model\":\"request-model\"}\n"
            "error: transport error: request or response body error\n");
}

}  // namespace
}  // namespace korvel::codecs
