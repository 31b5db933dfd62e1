/*
 * Tests the Gemini codec at three levels. Request encoding and buffered response decoding are
 * checked against fixture goldens and hand-written bodies. The streaming decoder is fed SSE bytes
 * cut into chosen chunks. A full backend is checked sending HTTP to a loopback server. Failures
 * are checked by error kind and exact message, and stream results are compared as the text
 * rendering of the drained items, one line per item. Partial usage events depend on where the
 * bytes were cut, so helpers strip them before comparing runs with different cuts, and the
 * end-to-end cases also inspect the target, auth headers and body the server received.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/golden.h"
#include "korvel/codecs/family_backend.h"
#include "korvel/runtime/runtime.h"
#include "korvel/transport/endpoints.h"
#include "korvel/transport/resilience.h"
#include "transport/loopback_server.h"
#include "support/replay.h"
#include "transport/recorded_streams.h"
#include "stream_support.h"
#include "korvel/codecs/gemini.h"
#include "korvel/codecs/stream_frame.h"
#include "korvel/contract/reader.h"
#include "korvel/contract/response.h"
#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"
#include "korvel/metering/usage.h"

namespace korvel::codecs {
namespace {

using contract::ChatRequestV1;
using test::expect_golden;
using test::files_ending;
using test::fixture_path;
using test::name_without;
using test::read_file;
using test::read_request;

// This model name shows up as "model" in the response_start events these tests expect.
constexpr std::string_view kRequestModel = "request-model";

// The body, or "error: " and the provider error's display text.
std::string encode_json(const ChatRequestV1& request) { return test::encoded_text(encode_gemini_request(request)); }

// `text` read into a document (which borrows it); a bad text fails the test
// and gives an empty document.
json::Document document(std::string_view text) {
  auto doc = json::Document::parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? std::move(doc).value() : json::Document();
}

// What the buffered call gets back for one 2xx body: the usage the
// transport's Gemini parser reads from it, then the decoder.
std::string decode_json(const std::string& text) {
  return test::decoded_text(text, "gemini", &decode_gemini_response, kRequestModel);
}

// tests/fixtures/gemini/encode/<case>.request.json -> <case>.body.json; the
// refuse_* cases -> <case>.body.error.txt, the refusal's display text.
TEST(GeminiEncoderGolden, RequestsGiveTheirNativeBodies) {
  test::expect_encode_goldens("gemini/encode", 18u, &encode_json);
}

TEST(GeminiEncoder, RefusalsAreInvalidRequestsWithTheirTexts) {
  struct Case {
    // A null message marks the case whose expected text embeds the JSON reader's own error
    // wording, which the loop builds at run time.
    const char* request;
    const char* message;
  } cases[] = {
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":"data:image/png,AA"}]}]})",
       "invalid base64 image data URL"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","filename":"a"}]}]})",
       "Gemini file content requires file_id/file URI"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c1","name":"f","arguments":"{} {}"}]}]})",
       nullptr},
      {R"({"model":"m","messages":[{"role":"tool","content":"x","tool_call_id":"nope"}]})",
       "Gemini tool result references unknown tool call id nope"},
      {R"({"model":"m","messages":[{"role":"function","content":"x","name":"f"}]})",
       "Gemini does not support legacy function-role messages; use tool"},
      {R"({"model":"","messages":[]})", "model must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Each request text is read into a ChatRequestV1 first, so these refusals come from the
    // encoder and not from reading the request.
    auto body = encode_gemini_request(read_request(c.request));
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().kind(), transport::ProviderErrorKind::InvalidRequest);
    if (c.message != nullptr) {
      EXPECT_EQ(body.error().message(), c.message);
    } else {
      // The same "{} {}" text is parsed to get the reader's error, so the expected message follows
      // whatever wording the reader gives.
      const std::string reader_error = json::parse("{} {}").error().to_string();
      EXPECT_EQ(body.error().message(), "tool call c1 arguments are not valid JSON: " + reader_error);
    }
  }
}

// tests/fixtures/gemini/decode/<case>.response.json -> <case>.expected.json, or
// <case>.expected.error.txt for a failure.
TEST(GeminiDecoderGolden, BodiesGiveTheirNeutralResponses) {
  test::expect_decode_goldens("gemini/decode", 11u, &decode_json);
}

TEST(GeminiDecoder, FailuresAreTransportErrorsWithTheirTexts) {
  // An empty candidates array and a root that is an array rather than an object both report the
  // missing candidate.
  for (const char* text : {R"({"candidates":[]})", R"([1])"}) {
    auto r = decode_gemini_response(document(text).root(), {}, kRequestModel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), transport::ProviderErrorKind::Transport);
    EXPECT_EQ(r.error().message(), "Gemini response has no candidate");
  }
  // A "parts" that is not an array, and a candidate that is not an object, both report missing
  // parts.
  for (const char* text : {R"({"candidates":[{"content":{"parts":"x"}}]})", R"({"candidates":[7]})"}) {
    auto r = decode_gemini_response(document(text).root(), {}, kRequestModel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Gemini candidate has no parts");
  }
}

TEST(GeminiDecoder, ExtensionHoldsTheWholeBodyAndReasoning) {
  const std::string text = read_file(fixture_path("gemini/decode") / "body_thinking_function_call_signature.response.json");
  // A separate parse of the same body, compared below with the "gemini" extension the decoder
  // keeps.
  const json::Value copy = json::parse(text).value();
  auto response = decode_gemini_response(document(text).root(), {}, kRequestModel);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(*response->extensions.find("gemini"), copy);
  // The decoded fixture has thinking parts, so a "reasoning" extension is expected, and it holds a
  // string.
  ASSERT_NE(response->extensions.find("reasoning"), nullptr);
  EXPECT_TRUE(response->extensions.find("reasoning")->is_string());
}

// A repeated key counts once, with its last value, wherever the decoder
// reads, and the kept body holds one member per key in byte order.
TEST(GeminiDecoder, RepeatedKeysReadTheirLastValue) {
  // Trace: the second "candidates" replaces the first, so "dropped" is never read. In its first
  // part the later "text":"a" and "thought":true make that part reasoning, so the output text is
  // "b". The later finishReason STOP wins over SAFETY. In the call the later name g and args k:2
  // win, and the later responseId r2 becomes the id.
  const std::string text =
      R"({"responseId":"r1","candidates":[{"content":{"parts":[{"text":"dropped"}]}}],"modelVersion":"m1",)"
      R"("candidates":[{"finishReason":"SAFETY","content":{"parts":[)"
      R"({"text":"x","thought":false,"text":"a","thought":true},{"text":"b"},)"
      R"({"functionCall":{"name":"f","args":{"k":1,"k":2},"id":"c1","name":"g"}}]},"finishReason":"STOP"}],)"
      R"("responseId":"r2"})";
  auto response = decode_gemini_response(document(text).root(), {}, kRequestModel);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->id, "r2");
  EXPECT_EQ(response->model, "m1");
  EXPECT_EQ(response->finish_reason, contract::FinishReasonV1::Stop);
  ASSERT_TRUE(response->output.content && response->output.content->text());
  EXPECT_EQ(*response->output.content->text(), "b");
  EXPECT_EQ(json::to_json(*response->extensions.find("reasoning")), R"("a")");
  ASSERT_EQ(response->output.tool_calls.size(), 1u);
  EXPECT_EQ(response->output.tool_calls[0].id, "c1");
  EXPECT_EQ(response->output.tool_calls[0].name, "g");
  // Arguments are written back with one member per key, so {"k":1,"k":2} becomes {"k":2}.
  EXPECT_EQ(response->output.tool_calls[0].arguments, R"({"k":2})");
  // Compared through to_json of a fresh parse, so the expected form handles the repeats the same
  // way the parser does.
  EXPECT_EQ(json::to_json(*response->extensions.find("gemini")), json::to_json(json::parse(text).value()));
}

TEST(GeminiFinishReason, Table) {
  using contract::FinishReasonV1;
  EXPECT_EQ(map_gemini_finish_reason("STOP"), FinishReasonV1::Stop);
  EXPECT_EQ(map_gemini_finish_reason("MAX_TOKENS"), FinishReasonV1::Length);
  for (const char* r : {"SAFETY", "BLOCKLIST", "RECITATION", "PROHIBITED_CONTENT"}) {
    EXPECT_EQ(map_gemini_finish_reason(r), FinishReasonV1::ContentFilter) << r;
  }
  // Matching is exact and case-sensitive, so lowercase "stop", the empty string and any unlisted
  // reason all map to Unknown.
  for (const char* r : {"stop", "OTHER", "", "MALFORMED_FUNCTION_CALL"}) {
    EXPECT_EQ(map_gemini_finish_reason(r), FinishReasonV1::Unknown) << r;
  }
}

// --- stream --------------------------------------------------------------

using contract::ChatStreamEventV1;
using transport::ByteStreamItem;
using transport::EventStreamItem;

// Drains the Gemini stream decoder over the given byte items, with kRequestModel as the request's
// model.
std::vector<EventStreamItem> decode_stream(std::vector<ByteStreamItem> chunks) {
  return test::drain(
      new_gemini_stream_decoder(transport::vector_stream(std::move(chunks)), std::string(kRequestModel)));
}

// Gives the offset just past each "\n\n", so each SSE event ends its own chunk; for "a\n\nb\n\n"
// the cuts are 3 and 6.
std::vector<std::size_t> event_boundaries(std::string_view body) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = body.find("\n\n"); at != std::string_view::npos; at = body.find("\n\n", at + 2)) {
    cuts.push_back(at + 2);
  }
  return cuts;
}

std::string stream_text(std::string_view body, const std::vector<std::size_t>& cuts) {
  // Cuts the body at the given offsets into observed gemini-family chunks, decodes them and
  // renders the items as text.
  return test::items_text(decode_stream(test::observe_chunks(transport::StreamFamily::gemini, body, cuts)));
}

// The items without the partial usage events, whose number follows the
// chunking (one per chunk in which the running usage changed).
std::string without_completeness(const std::string& text, std::string_view completeness);
std::string without_partial_usage(const std::string& text) { return without_completeness(text, "partial"); }

// Keeps every line that lacks the exact compact marker, such as "completeness":"partial", in
// order, each ending with a newline.
std::string without_completeness(const std::string& text, std::string_view completeness) {
  const std::string marker = "\"completeness\":\"" + std::string(completeness) + "\"";
  std::string out;
  for (const std::string& line : test::split_lines(text)) {
    if (line.find(marker) == std::string::npos) out += line + "\n";
  }
  return out;
}

// tests/fixtures/gemini/stream/<case>.sse, delivered one SSE event per
// chunk -> <case>.events.jsonl (one item per line).
TEST(GeminiStreamGolden, RecordedStreamsGiveTheirEvents) {
  const auto cases = files_ending(fixture_path("gemini/stream"), ".sse");
  // Requiring at least 13 cases makes an empty or misplaced fixture folder fail the test instead
  // of passing with no checks.
  ASSERT_GE(cases.size(), 13u);
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    const std::string body = read_file(path);
    // The golden for <case>.sse is <case>.events.jsonl in the same folder.
    expect_golden(path.parent_path() / (name_without(path, ".sse") + ".events.jsonl"),
                  stream_text(body, event_boundaries(body)));
  }
}

// Every stream split into two chunks at every offset, and fed one byte per
// chunk, gives the one-shot events; only the partial usage events may differ.
TEST(GeminiStreamSplits, EveryOffsetGivesTheOneShotResult) {
  const std::size_t stride = transport::testing::split_stride();
  for (const auto& path : files_ending(fixture_path("gemini/stream"), ".sse")) {
    SCOPED_TRACE(path.filename().string());
    const std::string body = read_file(path);
    test::expect_splits_give_the_one_shot_result(body, stride,
                                                    [](std::string_view b, const std::vector<std::size_t>& cuts) {
                                                      return without_partial_usage(stream_text(b, cuts));
                                                    });
  }
}

// Upstream error objects and the message of their error item.
struct ErrorObjectCase {
  std::string object;
  std::string message;
};
// The message is the error object's string "message", or the "error" member itself when it is a
// string. Failing those, a string top-level "message" is used, and otherwise the fixed text
// "Gemini stream error".
const ErrorObjectCase kErrorObjects[] = {
    {R"({"error":{"code":500,"message":"m1","status":"INTERNAL"}})", "m1"},
    {R"({"error":{"message":5},"message":"top"})", "top"},
    {R"({"error":"plain"})", "plain"},
    {R"({"error":"plain","message":"top"})", "plain"},
    {R"({"error":{"message":null}})", "Gemini stream error"},
    {R"({"error":[],"message":7})", "Gemini stream error"},
};

// A complete payload with text "a" and finish STOP, used to open the streams below.
constexpr std::string_view kStopPayload =
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]},\"finishReason\":\"STOP\"}]}\n\n";

// A stream that fails mid-way with an error payload ends with an error item
// and no finish, so it cannot pass for a complete answer.
TEST(GeminiStream, ErrorPayloadWithoutCandidatesEndsTheStreamWithAnErrorItem) {
  for (const ErrorObjectCase& c : kErrorObjects) {
    SCOPED_TRACE(c.object);
    // The error payload is followed by a payload with empty candidates, to show that the stream
    // stops at the error.
    const std::string body = std::string(kStopPayload) + "data: " + c.object + "\n\ndata: {\"candidates\":[]}\n\n";
    const auto items = decode_stream(test::observe_chunks(transport::StreamFamily::gemini, body, {}));
    // The three items are response_start and the text delta "a" from the stop payload, then the
    // error item; the STOP finish is not emitted.
    ASSERT_EQ(items.size(), 3u) << test::items_text(items);
    ASSERT_FALSE(items[2].ok());
    EXPECT_EQ(items[2].error().kind(), transport::ProviderErrorKind::Transport);
    EXPECT_EQ(items[2].error().message(), c.message);
  }
  // A payload with candidates and an "error" member is an ordinary payload.
  const auto items = decode_stream(test::observe_chunks(
      transport::StreamFamily::gemini,
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}],\"error\":{\"message\":\"m\"}}\n\n", {}));
  // Only response_start and the text delta "a" come out, and the "error" member raises no error
  // item.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[1].ok());
  // A null "error" is none: without candidates the payload carries nothing.
  EXPECT_EQ(stream_text(std::string(kStopPayload) + "data: {\"error\":null}\n\n", {}),
            stream_text(std::string(kStopPayload) + "data: {}\n\n", {}));
}

// An error object written as bare JSON (no "data:" prefix), on one line or
// spread over lines, ends the stream with the same error item and no finish;
// the lines after it are not read.
TEST(GeminiStream, BareErrorObjectEndsTheStreamWithAnErrorItem) {
  for (const ErrorObjectCase& c : kErrorObjects) {
    // The object without its outer braces, so it can be rewrapped across lines.
    const std::string inner = c.object.substr(1, c.object.size() - 2);
    // The four layouts are one line, indented over lines, CRLF line ends, and a last line with no
    // newline at the end of the body.
    for (const std::string& bare : {c.object + "\n", "  {\n  " + inner + "\n}\n", "{\r\n" + inner + "\r\n}\r\n",
                                    "{\n" + inner + "\n}"}) {
      SCOPED_TRACE(bare);
      // The STOP payload appended after a newline-terminated document must not show up. The
      // unterminated layout ends the body, so it gets no payload after it.
      const std::string body = std::string(kStopPayload) + bare +
                               (bare.ends_with('\n') ? "data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n" : "");
      const auto items = decode_stream(test::observe_chunks(transport::StreamFamily::gemini, body, {}));
      ASSERT_EQ(items.size(), 3u) << test::items_text(items);
      ASSERT_FALSE(items[2].ok());
      EXPECT_EQ(items[2].error().kind(), transport::ProviderErrorKind::Transport);
      EXPECT_EQ(items[2].error().message(), c.message);
    }
  }
  // A bare document whose "error" is null is dropped like any other.
  for (const std::string bare : {"{\"error\":null}\n", "{\n  \"error\": null\n}\n"}) {
    EXPECT_EQ(stream_text(std::string(kStopPayload) + bare, {}), stream_text(kStopPayload, {})) << bare;
  }
  // A bare document is never a payload: "error" decides even beside
  // candidates, and one that opens the stream gives no response_start.
  EXPECT_EQ(stream_text("{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}],\n\"error\":{\"message\":\"m\"}}\n", {}),
            "error: transport error: m\n");
}

// The bare document counts against the limit on bytes without a line
// boundary: a document of 8,388,608 bytes is read, one byte more ends the
// stream with the line-limit error.
TEST(GeminiStream, BareDocumentBeyondTheLineLimitEndsTheStream) {
  const std::string last = "\"error\":\"e\"}\n";
  // Size trace: 1 brace, MAX_UNTERMINATED_LINE_BYTES - 15 spaces, 1 newline and the 13-byte last
  // line add up to the limit exactly.
  const std::string at_limit = "{" + std::string(MAX_UNTERMINATED_LINE_BYTES - 2 - last.size(), ' ') + "\n" + last;
  ASSERT_EQ(at_limit.size(), MAX_UNTERMINATED_LINE_BYTES);
  EXPECT_EQ(stream_text(std::string(kStopPayload) + at_limit, {}),
            "{\"event\":\"response_start\",\"id\":null,\"model\":\"request-model\"}\n"
            "{\"event\":\"text_delta\",\"delta\":\"a\"}\n"
            "error: transport error: e\n");
  // The one leading space puts the document one byte over the limit, so the line-limit error
  // replaces the document's own error.
  EXPECT_EQ(stream_text(std::string(kStopPayload) + " " + at_limit, {}),
            "{\"event\":\"response_start\",\"id\":null,\"model\":\"request-model\"}\n"
            "{\"event\":\"text_delta\",\"delta\":\"a\"}\n"
            "error: transport error: upstream stream exceeded 8388608 bytes with no line boundary\n");
}

// Function calls are numbered across the whole stream: two calls that each
// come as the only part of their payload get indexes 0 and 1, and without an
// "id" the fallback ids gemini_call_0 and gemini_call_1; the first call keeps
// its position in its payload.
TEST(GeminiStream, FunctionCallIndexesRunAcrossTheStream) {
  // Collects the index and id of each tool_call_start, in stream order.
  auto starts = [](const std::string& body) {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const auto& item : decode_stream(test::observe_chunks(transport::StreamFamily::gemini, body, {}))) {
      if (const auto* s = std::get_if<ChatStreamEventV1::ToolCallStart>(&item.value().value)) {
        out.emplace_back(s->index, s->id);
      }
    }
    return out;
  };
  const std::string only_part = "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"f\"}}]}}]}\n\n";
  EXPECT_EQ(starts(only_part + only_part),
            (std::vector<std::pair<std::uint32_t, std::string>>{{0, "gemini_call_0"}, {1, "gemini_call_1"}}));
  const std::string after_text =
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"t\"},{\"functionCall\":{\"name\":\"f\"}}]}}]}\n\n";
  // Trace: the first payload's call is its second part, so it gets index 1. The calls after it
  // take the next numbers, 2 and 3, whatever their position, and each fallback id carries its
  // index.
  EXPECT_EQ(starts(after_text + only_part + after_text),
            (std::vector<std::pair<std::uint32_t, std::string>>{
                {1, "gemini_call_1"}, {2, "gemini_call_2"}, {3, "gemini_call_3"}}));
}

TEST(GeminiStream, RepeatedKeysInAPayloadReadTheirLastValue) {
  // The later "candidates" wins, so only "z" is decoded, under the later id "b". The earlier parts
  // and finish reasons are never read, so no finish appears, and "error" is ignored because
  // candidates are present.
  EXPECT_EQ(stream_text(R"(data: {"responseId":"a","candidates":[{"content":{"parts":[{"text":"x","thought":true,)"
                        R"("text":"y","thought":false}]},"finishReason":"MAX_TOKENS","finishReason":"STOP"}],)"
                        R"("responseId":"b","error":"not an error once candidates come","candidates":[{"content":)"
                        R"({"parts":[{"text":"z"}]}}]})"
                        "\n\n",
                        {}),
            "{\"event\":\"response_start\",\"id\":\"b\",\"model\":\"request-model\"}\n"
            "{\"event\":\"text_delta\",\"delta\":\"z\"}\n");
}

// Running usage: one partial event per item in which the snapshot changed,
// none for an unchanged one, the final one at the end, then the finish.
TEST(GeminiStream, PartialUsageFollowsEachChangeAndFinishComesLast) {
  // Output tokens run 1, 1, 2, 3; the finish reasons are STOP, then MAX_TOKENS, and the later one
  // wins as length.
  const std::string payloads[] = {
      R"(data: {"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":1}})",
      R"(data: {"candidates":[{"content":{"parts":[{"text":"b"}]}}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":1}})",
      R"(data: {"candidates":[{"content":{"parts":[{"text":"c"}]}}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2}})",
      R"(data: {"candidates":[{"content":{"parts":[{"text":"d"}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":3}})",
  };
  std::string body;
  std::vector<std::size_t> cuts;
  for (const std::string& p : payloads) {
    body += p + "\n\n";
    // A cut after each payload makes every payload its own chunk.
    cuts.push_back(body.size());
  }
  auto kinds = [](const std::vector<EventStreamItem>& items) {
    std::string out;
    for (const auto& item : items) {
      const auto& event = item.value();
      out += std::string(contract::stream_event_tag(event));
      if (const auto* u = std::get_if<ChatStreamEventV1::Usage>(&event.value)) {
        out += u->usage.completeness == metering::UsageCompleteness::partial ? "(partial " : "(final ";
        out += std::to_string(u->usage.tokens_out) + ")";
        // Every usage event reports 2 attempts, the value passed as observe_chunks' last argument,
        // and only the final usage carries an outcome.
        EXPECT_EQ(u->usage.attempts, 2u);
        EXPECT_EQ(u->usage.outcome.has_value(), u->usage.completeness == metering::UsageCompleteness::final);
      }
      if (const auto* f = std::get_if<ChatStreamEventV1::Finish>(&event.value)) {
        out += "(" + std::string(contract::finish_reason_name(f->reason)) + ")";
      }
      out += " ";
    }
    return out;
  };
  // Trace: the first chunk's 1 gives partial 1. The second chunk is still at 1 and gives none. The
  // next two give partial 2 and partial 3, then come final 3 and the finish, which is length from
  // the last MAX_TOKENS.
  EXPECT_EQ(kinds(decode_stream(test::observe_chunks(transport::StreamFamily::gemini, body, cuts, 2))),
            "response_start text_delta usage(partial 1) text_delta text_delta usage(partial 2) text_delta "
            "usage(partial 3) usage(final 3) finish(length) ");
  // With no cuts the whole body is one chunk, so a single partial usage event, 3, follows all four
  // deltas.
  EXPECT_EQ(kinds(decode_stream(test::observe_chunks(transport::StreamFamily::gemini, body, {}, 2))),
            "response_start text_delta text_delta text_delta text_delta usage(partial 3) usage(final 3) "
            "finish(length) ");
}

TEST(GeminiStream, ByteStreamErrorEndsWithoutFinish) {
  std::vector<ByteStreamItem> chunks;
  chunks.emplace_back(test::chunk(
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]},\"finishReason\":\"STOP\"}]}\n\n"));
  // The timeout arrives after the stop payload, and its error item takes the place of the STOP
  // finish.
  chunks.emplace_back(fail(transport::ProviderError::timeout(std::chrono::seconds(90))));
  EXPECT_EQ(test::items_text(decode_stream(std::move(chunks))),
            "{\"event\":\"response_start\",\"id\":null,\"model\":\"request-model\"}\n"
            "{\"event\":\"text_delta\",\"delta\":\"a\"}\n"
            "error: timed out after 90s\n");
}

TEST(GeminiStream, LineLimitEndsWithoutFinish) {
  std::vector<ByteStreamItem> chunks;
  // The first chunk ends with exactly the limit of bytes that have no newline, so the "y" in the
  // next chunk goes past it. The STOP already read is never emitted as a finish.
  chunks.emplace_back(test::chunk("data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n" +
                                     std::string(MAX_UNTERMINATED_LINE_BYTES, 'x')));
  chunks.emplace_back(test::chunk("y"));
  EXPECT_EQ(test::items_text(decode_stream(std::move(chunks))),
            "{\"event\":\"response_start\",\"id\":null,\"model\":\"request-model\"}\n"
            "error: transport error: upstream stream exceeded 8388608 bytes with no line boundary\n");
}

// --- end to end: backend, resilient endpoint, Gemini endpoint, HTTP ------

namespace lt = korvel::transport::testing;

std::shared_ptr<FamilyBackend> gemini_backend(const lt::LoopbackServer& server, bool bearer, std::uint32_t max_retries) {
  // The base URL is /v1beta on the loopback server and the key is gk-test. With set_bearer the key
  // goes out as "Authorization: Bearer", and otherwise as x-goog-api-key, as the tests below
  // check; max_retries goes to the resilient wrapper.
  auto endpoint = std::make_shared<transport::FamilyEndpoint>(transport::TransportFamily::gemini, "", server.url("/v1beta"), "gk-test", test::endpoint_client());
  endpoint->set_bearer(bearer);
  return std::make_shared<FamilyBackend>(kGeminiCodec, test::resilient(std::move(endpoint), max_retries));
}

constexpr std::string_view kWeatherRequest =
    R"({"model":"gemini-3-pro","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Weather?"}],)"
    R"("temperature":0.5,"metadata":{"session_id":"s-1"}})";
constexpr std::string_view kWeatherBody =
    R"({"contents":[{"parts":[{"text":"Weather?"}],"role":"user"}],"generationConfig":{"temperature":0.5},)"
    R"("systemInstruction":{"parts":[{"text":"Be brief."}]}})";

TEST(GeminiEndToEnd, BufferedCallWithTheApiKeyHeader) {
  const std::string body = read_file(fixture_path("gemini/decode") / "body_reasoning_gemini3pro.response.json");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(200, body, {{"content-type", "application/json"}}));
  });
  auto backend = gemini_backend(server, false, 0);
  EXPECT_EQ(backend->provider_id(), "gemini");
  http::HeaderMap wire;
  wire.append("x-korvel-step-id", "step-1");
  // A caller's x-goog-api-key must not replace the endpoint key: the server is checked to receive
  // gk-test, while x-korvel-step-id passes through.
  wire.append("x-goog-api-key", "caller-must-not-win");
  auto got = rt::block_on(backend->complete(read_request(kWeatherRequest), wire));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << transport::format_provider_error(got->error());

  std::string written;
  contract::write_chat_response_json(written, got->value());
  std::string expected = read_file(fixture_path("gemini/decode") / "body_reasoning_gemini3pro.expected.json");
  // The fixture file ends with a newline that the written response lacks, so it is dropped before
  // the call-response wrapping.
  expected.pop_back();
  expected = test::as_call_response(std::move(expected), 1);
  EXPECT_EQ(written, expected);

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  const lt::Request& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  // A buffered call goes to models/<model>:generateContent under the base path.
  EXPECT_EQ(sent.target, "/v1beta/models/gemini-3-pro:generateContent");
  EXPECT_EQ(sent.header("x-goog-api-key"), "gk-test");
  EXPECT_EQ(sent.header("authorization"), std::nullopt);
  EXPECT_EQ(sent.header("x-korvel-step-id"), "step-1");
  EXPECT_EQ(sent.body, kWeatherBody);
}

TEST(GeminiEndToEnd, WithoutNativeResponseTheReasoningStays) {
  const std::string body =
      read_file(fixture_path("gemini/decode") / "body_thinking_function_call_signature.response.json");
  std::atomic<int> calls{0};
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    // The first request gets 503 and the second the body, so with 2 retries allowed the call
    // succeeds on its second attempt.
    if (calls.fetch_add(1) == 0) {
      c.write(lt::response(503, "busy"));
      return;
    }
    c.write(lt::response(200, body, {{"content-type", "application/json"}}));
  });
  auto backend = gemini_backend(server, false, 2);
  contract::ChatRequestV1 request = read_request(kWeatherRequest);
  request.include_native_response = false;
  auto got = rt::block_on(backend->complete(std::move(request), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << transport::format_provider_error(got->error());
  const contract::ChatResponseV1& response = got->value();
  EXPECT_EQ(response.extensions.find("gemini"), nullptr);
  ASSERT_NE(response.extensions.find("reasoning"), nullptr);
  // The usage reports both attempts, the failed 503 included.
  EXPECT_EQ(response.usage.attempts, 2u);
  EXPECT_EQ(response.usage.outcome, "success");
  ASSERT_EQ(response.output.tool_calls.size(), 1u);
  EXPECT_EQ(server.requests(), 2u);
}

TEST(GeminiEndToEnd, StreamedCallWithBearer) {
  const std::string sse = read_file(fixture_path("gemini/stream") / "stream_text_short_crlf.sse");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    if (!c.write(lt::chunked_head(200, {{"content-type", "text/event-stream"}}))) return;
    // Sends the SSE in 61-byte HTTP chunks, so the cuts fall inside events and not at the
    // boundaries chosen in the golden tests.
    for (std::size_t at = 0; at < sse.size(); at += 61) {
      if (!c.write(lt::chunk(std::string_view(sse).substr(at, 61)))) return;
    }
    c.write(lt::kLastChunk);
  });
  auto backend = gemini_backend(server, true, 0);
  auto opened = rt::block_on(backend->stream(read_request(kWeatherRequest), {}));
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->ok()) << transport::format_provider_error(opened->error());
  auto drained = test::drain_on_runtime(std::move(*opened).value());
  ASSERT_TRUE(drained.ok());
  // The network cuts the body where it likes: only the partial usage events
  // follow the cuts. The cache-observation stage adds one usage event
  // (completeness unavailable) once the observation turns up, before the
  // first delta.
  const std::string got_text = test::items_text(drained.value());
  const auto unavailable = got_text.find("\"completeness\":\"unavailable\"");
  ASSERT_NE(unavailable, std::string::npos);
  // The unavailable usage event must come before the first text delta.
  EXPECT_LT(unavailable, got_text.find("text_delta"));
  EXPECT_EQ(without_partial_usage(without_completeness(got_text, "unavailable")),
            without_partial_usage(read_file(fixture_path("gemini/stream") / "stream_text_short_crlf.events.jsonl")));

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  // A streamed call uses streamGenerateContent with alt=sse, and with bearer set the key is sent
  // only in Authorization.
  EXPECT_EQ(requests[0].target, "/v1beta/models/gemini-3-pro:streamGenerateContent?alt=sse");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer gk-test");
  EXPECT_EQ(requests[0].header("x-goog-api-key"), std::nullopt);
  EXPECT_EQ(requests[0].body, kWeatherBody);
}

TEST(GeminiEndToEnd, RefusalsAndQualifiedCallsSendNothing) {
  // The server answers 500 to anything, so any request that reached it would show in
  // server.requests(), which must stay at zero.
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) { c.write(lt::response(500, "no")); });
  auto backend = gemini_backend(server, false, 0);
  auto refused = rt::block_on(backend->complete(
      read_request(R"({"model":"m","messages":[{"role":"function","content":"x","name":"f"}]})"), {}));
  ASSERT_TRUE(refused.ok());
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().message(), "Gemini does not support legacy function-role messages; use tool");
  // The empty-model refusal is given on the stream path too, before anything is sent.
  auto invalid = rt::block_on(backend->stream(read_request(R"({"model":"","messages":[]})"), {}));
  ASSERT_TRUE(invalid.ok());
  ASSERT_FALSE(invalid->ok());
  EXPECT_EQ(invalid->error().message(), "model must not be empty");
  // complete_qualified fails as InvalidRequest even for the valid weather request, and sends
  // nothing.
  auto qualified = rt::block_on(backend->complete_qualified(read_request(kWeatherRequest), {}));
  ASSERT_TRUE(qualified.ok());
  ASSERT_FALSE(qualified->ok());
  EXPECT_EQ(qualified->error().kind(), transport::ProviderErrorKind::InvalidRequest);
  EXPECT_EQ(qualified->error().message(), "qualified buffered usage is unsupported by this typed provider");
  EXPECT_EQ(server.requests(), 0u);
}

}  // namespace
}  // namespace korvel::codecs
