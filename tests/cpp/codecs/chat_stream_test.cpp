#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/golden.h"
#include "korvel/codecs/chat_completions.h"
#include "korvel/codecs/messages.h"
#include "korvel/codecs/stream_frame.h"
#include "stream_support.h"

namespace korvel::codecs {
namespace {

using contract::ChatStreamEventV1;
using test::drain;
using test::expect_golden;
using test::files_ending;
using test::fixture_path;
using test::items_text;
using test::name_without;
using test::observe_chat;
using test::read_file;
using transport::ByteStreamItem;
using transport::EventStreamItem;

constexpr std::string_view kModel = "request-model";

std::vector<EventStreamItem> decode(std::vector<ByteStreamItem> chunks) {
  return drain(new_chat_stream_decoder(transport::vector_stream(std::move(chunks)), std::string(kModel)));
}

std::string decode_text(std::string_view body, const std::vector<std::size_t>& cuts) {
  return items_text(decode(observe_chat(body, cuts)));
}

// tests/fixtures/openai_chat/stream/<case>.sse -> <case>.events.jsonl (one item per line).
TEST(ChatStreamGolden, RecordedStreamsGiveTheirEvents) {
  const auto cases = files_ending(fixture_path("openai_chat/stream"), ".sse");
  ASSERT_GE(cases.size(), 15u);
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    const std::string body = read_file(path);
    expect_golden(path.parent_path() / (name_without(path, ".sse") + ".events.jsonl"), decode_text(body, {}));
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Every stream split into two chunks at every offset, and fed one byte per
// chunk, gives the one-shot result. Under sanitizers the long streams take
// every 7th offset (the short ones still take all).
TEST(ChatStreamSplits, EveryOffsetGivesTheOneShotResult) {
  for (const auto& path : files_ending(fixture_path("openai_chat/stream"), ".sse")) {
    SCOPED_TRACE(path.filename().string());
    const std::string body = read_file(path);
    const std::size_t step = kSanitized && body.size() > 4096 ? 7 : 1;
    test::expect_splits_give_the_one_shot_result(body, step, &decode_text);
  }
}

TEST(ChatStream, UpstreamErrorPayloadEndsTheStreamWithAnErrorItem) {
  const auto items =
      decode(observe_chat(read_file(fixture_path("openai_chat/stream") / "upstream_error_midstream.sse"), {}));
  ASSERT_EQ(items.size(), 3u);
  ASSERT_FALSE(items[2].ok());
  EXPECT_EQ(items[2].error().kind(), transport::ProviderErrorKind::Transport);
  EXPECT_EQ(items[2].error().message(), "The server had an error while processing your request.");

  struct Case {
    std::string payload;
    std::string message;
  } cases[] = {
      {R"({"error":{"message":"m1"}})", "m1"},
      {R"({"error":{"message":5},"message":"top"})", "top"},
      {R"({"error":"plain"})", "plain"},
      {R"({"error":"plain","message":"top"})", "plain"},
      {R"({"error":{"message":null}})", "OpenAI Chat Completions stream error"},
      {R"({"error":[],"message":7})", "OpenAI Chat Completions stream error"},
  };
  for (const Case& c : cases) {
    const auto out = decode(observe_chat("data: " + c.payload + "\n\ndata: {\"choices\":[]}\n\n", {}));
    ASSERT_EQ(out.size(), 1u) << c.payload;
    ASSERT_FALSE(out[0].ok());
    EXPECT_EQ(out[0].error().message(), c.message) << c.payload;
  }
  // A null "error" is none: the payload reads as if the member were absent.
  EXPECT_EQ(decode_text("data: {\"error\":null}\n\ndata: {\"choices\":[]}\n\n", {}),
            "{\"event\":\"response_start\",\"id\":null,\"model\":\"request-model\"}\n");
}

// Compatible servers write "error": null into every chunk, the usage chunk
// without "choices" included: the stream decodes as without the member, its
// final usage and all.
TEST(ChatStream, NullErrorMemberIsNoError) {
  const std::string body =
      R"(data: {"id":"c","choices":[{"delta":{"content":"Hi"},"finish_reason":"stop"}],"error":null})"
      "\n\n"
      R"(data: {"id":"c","usage":{"prompt_tokens":3,"completion_tokens":1},"error":null})"
      "\n\ndata: [DONE]\n\n";
  EXPECT_EQ(decode_text(body, {}),
            "{\"event\":\"response_start\",\"id\":\"c\",\"model\":\"request-model\"}\n"
            "{\"event\":\"text_delta\",\"delta\":\"Hi\"}\n"
            "{\"event\":\"finish\",\"reason\":\"stop\"}\n"
            "{\"event\":\"usage\",\"usage\":{\"tokens_in\":3,\"tokens_out\":1,\"cache_creation_tokens\":0,"
            "\"cache_read_tokens\":0,\"cache_read_observation\":{\"status\":\"absent\",\"source\":\"origin_usage\"},"
            "\"reasoning_included\":true,\"completeness\":\"final\",\"basis\":\"provider_reported\",\"attempts\":1,"
            "\"outcome\":\"success\"}}\n");
}

// A gateway reports a failure in the middle of a stream as a chunk with an
// "error" beside its "choices": an error object, or a string that is not
// empty, ends the stream there whatever "choices" holds, and nothing of that
// chunk comes out. Other values beside "choices" are not read as an error.
TEST(ChatStream, ErrorBesideChoicesEndsTheStream) {
  const std::string text = R"(data: {"id":"c","choices":[{"delta":{"content":"Hi"}}]})" "\n\n";
  const std::string after = R"(data: {"id":"c","choices":[{"delta":{},"finish_reason":"stop"}]})" "\n\ndata: [DONE]\n\n";
  const std::string text_items =
      "{\"event\":\"response_start\",\"id\":\"c\",\"model\":\"request-model\"}\n"
      "{\"event\":\"text_delta\",\"delta\":\"Hi\"}\n";
  struct Case {
    std::string_view chunk;
    std::string_view message;
  } cases[] = {
      {R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"error"}],)"
       R"("error":{"code":"server_error","message":"Provider disconnected"}})",
       "Provider disconnected"},
      {R"({"choices":[],"error":{"code":"server_error","message":"Provider disconnected"}})", "Provider disconnected"},
      {R"({"choices":null,"error":{"message":"Provider disconnected"}})", "Provider disconnected"},
      {R"({"choices":[{"delta":{"content":"x"}}],"error":"plain","message":"top"})", "plain"},
      {R"({"choices":[],"error":{"message":7},"message":"top"})", "top"},
      {R"({"choices":[],"error":{"code":"server_error"}})", msg::kChatStreamErrorDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    EXPECT_EQ(decode_text(text + "data: " + std::string(c.chunk) + "\n\n" + after, {}),
              text_items + "error: transport error: " + std::string(c.message) + "\n");
  }
  for (std::string_view error : {R"({})", R"("")", "false", "0", "[]", R"(["e"])"}) {
    SCOPED_TRACE(error);
    EXPECT_EQ(decode_text(text + R"(data: {"choices":[{"delta":{"content":"x"}}],"error":)" + std::string(error) +
                              "}\n\n" + after, {}),
              text_items + "{\"event\":\"text_delta\",\"delta\":\"x\"}\n{\"event\":\"finish\",\"reason\":\"stop\"}\n");
  }
}

// Repeated keys read as the last one (a null "reasoning_content" still
// hides "reasoning"); escaped strings come out decoded.
TEST(ChatStream, RepeatedKeysReadTheLastAndEscapesAreDecoded) {
  const std::string body =
      R"(data: {"id":"a","id":"b","model":"m\u00e9","choices":[{"delta":{"content":"x","content":"y\n",)"
      R"("reasoning_content":null,"reasoning":"r","tool_calls":[{"index":1,"index":0,"id":"c",)"
      R"("function":{"name":"f","arguments":"{\"a\""}}]},"finish_reason":"stop","finish_reason":null}]})"
      "\n\n"
      R"(data: {"choices":[{"delta":{"refusal":1,"refusal":"no"},"finish_reason":"tool_calls"}]})"
      "\n\ndata: [DONE]\n\n";
  EXPECT_EQ(decode_text(body, {}),
            "{\"event\":\"response_start\",\"id\":\"b\",\"model\":\"m\xc3\xa9\"}\n"
            "{\"event\":\"text_delta\",\"delta\":\"y\\n\"}\n"
            "{\"event\":\"tool_call_start\",\"index\":0,\"id\":\"c\",\"name\":\"f\"}\n"
            "{\"event\":\"tool_call_arguments_delta\",\"index\":0,\"delta\":\"{\\\"a\\\"\"}\n"
            "{\"event\":\"refusal_delta\",\"delta\":\"no\"}\n"
            "{\"event\":\"tool_call_end\",\"index\":0}\n"
            "{\"event\":\"finish\",\"reason\":\"tool_calls\"}\n");
}

// The last line of a stream opened on attempt 3 arrives without its LF: the
// usage it carries still counts 3 attempts.
TEST(ChatStream, EndPassKeepsTheAttemptOfTheLastChunk) {
  const std::string body = read_file(fixture_path("openai_chat/stream") / "no_trailing_lf.sse");
  const auto items = decode(observe_chat(body, {}, 3));
  ASSERT_FALSE(items.empty());
  const auto& last = items.back();
  ASSERT_TRUE(last.ok());
  const auto* usage = std::get_if<ChatStreamEventV1::Usage>(&last.value().value);
  ASSERT_NE(usage, nullptr) << test::item_text(last);
  EXPECT_EQ(usage->usage.attempts, 3u);
  EXPECT_EQ(usage->usage.tokens_in, 3u);
}

TEST(ChatStream, PayloadUsageCarriesTheChunkAttemptAndStopsTheSnapshotUsage) {
  std::vector<ByteStreamItem> chunks = observe_chat(
      "data: {\"id\":\"a\",\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n",
      {}, 2);
  const auto items = decode(std::move(chunks));
  ASSERT_EQ(items.size(), 2u);  // response_start, one usage event
  const auto& usage = std::get<ChatStreamEventV1::Usage>(items[1].value().value).usage;
  EXPECT_EQ(usage.attempts, 2u);
  EXPECT_EQ(usage.outcome, "success");
  EXPECT_EQ(usage.completeness, metering::UsageCompleteness::final);
}

// Each item in short: an event's kind, a usage event's completeness and
// counts, or "error".
std::string outline(const std::vector<EventStreamItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    if (!item.ok()) {
      out += "error";
    } else if (const auto* usage = std::get_if<ChatStreamEventV1::Usage>(&item.value().value)) {
      out += usage->usage.completeness == metering::UsageCompleteness::final ? "final:" : "partial:";
      out += std::to_string(usage->usage.tokens_in) + "/" + std::to_string(usage->usage.tokens_out);
    } else {
      const std::string text = test::item_text(item);
      const auto start = text.find(":\"") + 2;
      out += text.substr(start, text.find('"', start) - start);
    }
  }
  return out;
}

// Counts beside content or a finish are the counts so far: a stream carries
// one final usage, the usage chunk's at once, else the last counts once the
// observation closes, after every event before it. A stream that closes
// before the choice it follows gave a finish reason is cut short: its
// counts so far go out as partial.
TEST(ChatStream, OneFinalUsagePerStream) {
  auto payload = [](std::string_view choices, int out_tokens) {
    std::string line = "data: {\"id\":\"Q\",\"choices\":" + std::string(choices);
    if (out_tokens >= 0) {
      line += ",\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":" + std::to_string(out_tokens) + "}";
    }
    return line + "}\n\n";
  };
  const std::string text = R"([{"delta":{"content":"t"}}])";
  const std::string stop = R"([{"delta":{},"finish_reason":"stop"}])";
  const std::string call = R"([{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]}}])";
  const std::string error = R"(data: {"choices":[],"error":{"message":"gone"}})"
                            "\n\n";
  const std::string done = "data: [DONE]\n\n";
  const std::string without_choices = R"(data: {"usage":{"prompt_tokens":9,"completion_tokens":9}})"
                                      "\n\n";
  struct Case {
    std::string name;
    std::string body;
    std::string_view expected;
  } cases[] = {
      {"running counts", payload(text, 1) + payload(text, 3) + payload(stop, 9) + done,
       "response_start text_delta text_delta finish final:9/9"},
      {"running counts without [DONE]", payload(text, 1) + payload(text, 3) + payload(stop, 9),
       "response_start text_delta text_delta finish final:9/9"},
      {"then a usage chunk", payload(text, 1) + payload(stop, 8) + payload("[]", 9) + done,
       "response_start text_delta finish final:9/9"},
      {"usage chunk without choices", payload(text, -1) + payload(stop, -1) + without_choices + done,
       "response_start text_delta finish final:9/9"},
      {"usage beside the finish ends the tool call first", payload(call, 1) + payload(stop, 2) + done,
       "response_start tool_call_start tool_call_end finish final:9/2"},
      {"nothing after the final", payload(text, -1) + payload("[]", 5) + done + payload(text, 7) + payload("[]", 8),
       "response_start text_delta final:9/5 text_delta"},
      {"an upstream error keeps the counts so far as partial", payload(text, 1) + payload(text, 3) + error + done,
       "response_start text_delta text_delta partial:9/3 error"},
      {"an upstream error after the final", payload(text, 1) + payload("[]", 4) + error,
       "response_start text_delta final:9/4 error"},
      {"running counts cut short before a finish", payload(text, 1) + payload(text, 3),
       "response_start text_delta text_delta partial:9/3"},
      {"running counts and [DONE] without a finish", payload(text, 1) + payload(text, 3) + done,
       "response_start text_delta text_delta partial:9/3"},
      {"a null finish reason is none", payload(R"([{"delta":{"content":"t"},"finish_reason":null}])", 2) + done,
       "response_start text_delta partial:9/2"},
      {"a finish before the last counts", payload(stop, 1) + payload(R"([{"delta":{}}])", 9) + done,
       "response_start finish final:9/9"},
      {"a finish of a choice the stream does not follow", payload(R"([{"index":0,"delta":{"content":"t"}},)"
                                                                 R"({"index":1,"delta":{},"finish_reason":"length"}])",
                                                                 4) + done,
       "response_start text_delta partial:9/4"},
      {"a usage chunk before any finish is final", payload(text, 1) + payload("[]", 5),
       "response_start text_delta final:9/5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outline(decode(observe_chat(c.body, {}))), c.expected);
    // The same in one-byte chunks: the counts still wait for the close.
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < c.body.size(); ++i) cuts.push_back(i);
    EXPECT_EQ(outline(decode(observe_chat(c.body, cuts))), c.expected);
  }
}

// A transport error before the close gives the last counts only as the
// frame's partial usage, and so does a line over the limit; one after the
// close leaves the final standing.
TEST(ChatStream, TransportErrorBeforeTheCloseLeavesNoFinal) {
  const std::string held = R"(data: {"id":"e","choices":[{"delta":{"content":"a"}}],)"
                           R"("usage":{"prompt_tokens":9,"completion_tokens":1}})"
                           "\n\n";
  std::vector<ByteStreamItem> cut = observe_chat(held, {});
  cut.pop_back();  // the closing chunk never comes
  cut.emplace_back(fail(transport::ProviderError::transport("reset")));
  EXPECT_EQ(outline(decode(std::move(cut))), "response_start text_delta partial:9/1 error");

  const std::string stop = R"(data: {"id":"e","choices":[{"delta":{},"finish_reason":"stop"}]})"
                           "\n\n";
  std::vector<ByteStreamItem> after = observe_chat(held + stop + "data: [DONE]\n\n", {});
  after.emplace_back(fail(transport::ProviderError::transport("reset")));
  EXPECT_EQ(outline(decode(std::move(after))), "response_start text_delta finish final:9/1 error");
  // Closed without a finish: the counts went out as partial at the close,
  // and the error after it sends them no second time.
  std::vector<ByteStreamItem> unfinished = observe_chat(held + "data: [DONE]\n\n", {});
  unfinished.emplace_back(fail(transport::ProviderError::transport("reset")));
  EXPECT_EQ(outline(decode(std::move(unfinished))), "response_start text_delta partial:9/1 error");

  // A line that outgrows the limit breaks the stream as a failed body does.
  const std::string unterminated(MAX_UNTERMINATED_LINE_BYTES + 1, 'x');
  const auto broken = decode(observe_chat(held + unterminated, {held.size()}));
  EXPECT_EQ(outline(broken), "response_start text_delta partial:9/1 error");
  ASSERT_FALSE(broken.back().ok());
  EXPECT_EQ(broken.back().error().message(), line_limit_error().message());
}

TEST(ChatStream, SnapshotUsageWhenNoPayloadCarriedUsage) {
  // The transport saw usage the payloads do not show (a scanner of its own):
  // the snapshot becomes the usage event after the lines, final only when a
  // finish reason came.
  auto closed_with_snapshot = [](std::string_view body) {
    transport::ObservedChunk c = test::chunk(std::string(body) + "data: [DONE]\n\n", 4);
    metering::ParsedUsage snapshot;
    snapshot.tokens_in = 9;
    snapshot.reasoning_tokens = 3;
    snapshot.reasoning_included = true;
    c.final_usage = snapshot;
    std::vector<ByteStreamItem> chunks;
    chunks.emplace_back(std::move(c));
    return decode(std::move(chunks));
  };
  EXPECT_EQ(items_text(closed_with_snapshot(R"(data: {"id":"s","choices":[{"delta":{},"finish_reason":"stop"}]})"
                                            "\n\n")),
            "{\"event\":\"response_start\",\"id\":\"s\",\"model\":\"request-model\"}\n"
            "{\"event\":\"finish\",\"reason\":\"stop\"}\n"
            "{\"event\":\"usage\",\"usage\":{\"tokens_in\":9,\"tokens_out\":0,\"cache_creation_tokens\":0,"
            "\"cache_read_tokens\":0,\"reasoning_tokens\":3,\"reasoning_included\":true,\"completeness\":\"final\","
            "\"basis\":\"provider_reported\",\"attempts\":4,\"outcome\":\"success\"}}\n");
  EXPECT_EQ(outline(closed_with_snapshot(R"(data: {"id":"s","choices":[]})" "\n\n")), "response_start partial:9/0");
}

TEST(ChatStream, ByteStreamErrorIsPassedOnAndEndsTheDecoder) {
  std::vector<ByteStreamItem> chunks;
  chunks.emplace_back(test::chunk("data: {\"id\":\"e\",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"cho"));
  chunks.emplace_back(fail(transport::ProviderError::timeout(std::chrono::seconds(90))));
  chunks.emplace_back(test::chunk("ices\":[]}\n\n"));
  EXPECT_EQ(items_text(decode(std::move(chunks))),
            "{\"event\":\"response_start\",\"id\":\"e\",\"model\":\"request-model\"}\n"
            "{\"event\":\"text_delta\",\"delta\":\"a\"}\n"
            "error: timed out after 90s\n");
}

TEST(ChatStream, LineLimitCountsOnlyBytesWaitingForTheirLineFeed) {
  const std::size_t limit = MAX_UNTERMINATED_LINE_BYTES;
  ASSERT_EQ(limit, 8'388'608u);
  // Exactly the limit without LF: accepted (the end pass decodes nothing of
  // it, so the body held no payload).
  {
    std::vector<ByteStreamItem> chunks;
    chunks.emplace_back(test::chunk(std::string(limit, 'x')));
    EXPECT_EQ(items_text(decode(std::move(chunks))), "error: transport error: error decoding response body\n");
  }
  // One byte more, arriving in a second chunk: the error item ends the stream.
  {
    std::vector<ByteStreamItem> chunks;
    chunks.emplace_back(test::chunk("data: {\"id\":\"l\",\"choices\":[]}\n" + std::string(limit, 'x')));
    chunks.emplace_back(test::chunk("y"));
    chunks.emplace_back(test::chunk("\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n"));
    EXPECT_EQ(items_text(decode(std::move(chunks))),
              "{\"event\":\"response_start\",\"id\":\"l\",\"model\":\"request-model\"}\n"
              "error: transport error: upstream stream exceeded 8388608 bytes with no line boundary\n");
  }
  // A 20 MiB line that comes with its LF is decoded normally.
  {
    const std::string big(20u << 20, 'z');
    std::vector<ByteStreamItem> chunks;
    chunks.emplace_back(test::chunk("data: {\"id\":\"b\",\"choices\":[{\"delta\":{\"content\":\"" + big + "\"}}]}\n"));
    const auto items = decode(std::move(chunks));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::get<ChatStreamEventV1::TextDelta>(items[1].value().value).delta.size(), big.size());
  }
}

TEST(ChatStream, NothingSynthesisedAtTheEnd) {
  EXPECT_EQ(decode_text("data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":"
                        "{\"name\":\"f\"}}]}}]}\n\n",
                        {}),
            "{\"event\":\"response_start\",\"id\":null,\"model\":\"request-model\"}\n"
            "{\"event\":\"tool_call_start\",\"index\":0,\"id\":\"c\",\"name\":\"f\"}\n");
  EXPECT_EQ(decode_text("", {}), "");
  // A body of keep-alive lines only is no stream.
  EXPECT_EQ(decode_text("\n\n: ping\n", {}), "error: transport error: error decoding response body\n");
}

TEST(UsageFromSnapshot, Table) {
  metering::ParsedUsage snapshot;
  snapshot.tokens_in = 1;
  snapshot.tokens_out = 2;
  snapshot.cache_creation_tokens = 3;
  snapshot.cache_read_tokens = 4;
  snapshot.cache_read_observation =
      metering::CacheReadObservation{metering::CacheReadStatus::malformed, metering::CacheReadSource::origin_usage};
  snapshot.duration_ms = 10;
  snapshot.time_to_first_token_ms = 5;
  std::string out;
  metering::write_usage_v2_json(out, usage_from_snapshot(snapshot, 7));
  EXPECT_EQ(out,
            R"({"tokens_in":1,"tokens_out":2,"cache_creation_tokens":3,"cache_read_tokens":4,)"
            R"("cache_read_observation":{"status":"malformed","source":"origin_usage"},"completeness":"final",)"
            R"("basis":"provider_reported","attempts":7,"outcome":"success","duration_ms":10,"duration_source":"origin",)"
            R"("time_to_first_token_ms":5,"time_to_first_token_source":"origin"})");
  snapshot.cache_read_observation =
      metering::CacheReadObservation{metering::CacheReadStatus::absent, metering::CacheReadSource::explicit_capability};
  EXPECT_FALSE(usage_from_snapshot(snapshot, 1).cache_read_observation);
}

}  // namespace
}  // namespace korvel::codecs
