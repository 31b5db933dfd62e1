/*
 * Tests the Cohere codec at three levels. First, the request encoder and buffered-response decoder
 * are checked against golden fixtures and small inline cases. Second, the stream decoder is fed
 * recorded SSE bodies that pass through the transport's usage observer, cut into chunks at chosen
 * offsets. Third, a whole backend (the codec over a resilient Cohere endpoint) runs against a
 * loopback HTTP server. The helpers encode_json, decode_json, decode_stream and stream_text turn
 * each stage's result into text, so every check is an exact string comparison. The end-to-end
 * tests also inspect what the server received: method, target, headers and body.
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
#include "stream_support.h"
#include "transport/recorded_streams.h"
#include "korvel/codecs/cohere.h"
#include "korvel/codecs/messages.h"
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

// Handed to every decoder as the request's model, so responses and response_start events carry it.
// The checks below expect this value rather than anything read from a body.
constexpr std::string_view kRequestModel = "request-model";

// The body, or "error: " and the provider error's display text.
std::string encode_json(const ChatRequestV1& request) { return test::encoded_text(encode_cohere_request(request)); }

// What the buffered call gets back for one 2xx body: the usage the
// transport's Cohere parser reads from it, then the decoder.
std::string decode_json(const std::string& text) {
  // The family name "cohere" picks the transport's usage parser for the body, and the decoder then
  // receives that usage along with the request model.
  return test::decoded_text(text, "cohere", &decode_cohere_response, kRequestModel);
}

// tests/fixtures/cohere/encode/<case>.request.json -> <case>.body.json; the
// refuse_* cases -> <case>.body.error.txt, the refusal's display text.
TEST(CohereEncoderGolden, RequestsGiveTheirNativeBodies) {
  test::expect_encode_goldens("cohere/encode", 9u, &encode_json);
}

// tests/fixtures/cohere/decode/<case>.response.json -> <case>.expected.json, or
// <case>.expected.error.txt for a failure.
TEST(CohereDecoderGolden, BodiesGiveTheirNeutralResponses) {
  test::expect_decode_goldens("cohere/decode", 7u, &decode_json);
}

// Each refusal must be a failed result of kind InvalidRequest, with a message equal to the codec's
// text, so rewording a message in the codec breaks this test. The empty-model case fails even
// though there are no messages to refuse.
TEST(CohereEncoder, RefusalsAreInvalidRequestsWithTheirTexts) {
  struct Case {
    const char* request;
    const char* message;
  } cases[] = {
      {R"({"model":"m","messages":[{"role":"function","content":"x","name":"f"}]})",
       "Cohere v2 does not support legacy function-role messages; use tool"},
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"input_audio","data":"A","format":"mp3"}]}]})",
       "Cohere codec does not support audio/file parts"},
      {R"({"model":"m","messages":[{"role":"system","content":[{"type":"file","file_id":"f"}]}]})",
       "Cohere codec does not support audio/file parts"},
      {R"({"model":"","messages":[]})", "model must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // read_request turns the inline JSON into a ChatRequestV1 before encoding.
    auto body = encode_cohere_request(read_request(c.request));
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().kind(), transport::ProviderErrorKind::InvalidRequest);
    EXPECT_EQ(body.error().message(), c.message);
  }
}

// An object without "message", an array and a bare string all fail in the same way. The decoder
// only checks that the member exists, since a null value still passes below.
TEST(CohereDecoder, NoMessageIsATransportError) {
  for (const char* text : {R"({"finish_reason":"COMPLETE"})", R"([])", R"("message")"}) {
    auto r = decode_cohere_response(json::Document::parse(text)->root(), {}, kRequestModel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), transport::ProviderErrorKind::Transport);
    EXPECT_EQ(r.error().message(), "Cohere response has no message");
  }
  // A null "message" is a member all the same.
  EXPECT_TRUE(decode_cohere_response(json::Document::parse(R"({"message":null})")->root(), {}, kRequestModel).ok());
}

// The body is parsed twice: once as a Document for the decoder, and once as a Value for comparing
// with the extension.
TEST(CohereDecoder, ExtensionsHoldOnlyTheWholeBody) {
  const std::string text = read_file(fixture_path("cohere/decode") / "body_citations.response.json");
  const json::Document body = json::Document::parse(text).value();
  auto response = decode_cohere_response(body.root(), {}, kRequestModel);
  ASSERT_TRUE(response.ok());
  // Exactly one extension is expected, keyed "cohere".
  ASSERT_EQ(response->extensions.size(), 1u);
  // Comparing with a fresh parse of the full text shows that the extension holds the entire body,
  // not a selection of members.
  EXPECT_EQ(*response->extensions.find("cohere"), json::parse(text).value());
  // The response takes its model from the argument, not from the body.
  EXPECT_EQ(response->model, kRequestModel);
}

// join_cohere_text concatenates string "text" members of the object elements of an array, whatever
// their "type" is. Anything that is not an array, including a default Element, gives the empty
// string.
TEST(JoinCohereText, SkipsEverythingButStringTexts) {
  auto join = [](const char* text) {
    return join_cohere_text(json::Document::parse(text)->root());
  };
  EXPECT_EQ(join(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"), "ab");
  // Tracing the elements in order: the tool item has no text; {"text":"a"} gives "a" even without
  // a type; "str" and 7 are not objects; a null text is skipped; the "x"-typed item gives "b". The
  // result is "ab".
  EXPECT_EQ(join(R"([{"type":"tool","id":"x"},{"text":"a"},"str",7,{"text":null},{"type":"x","text":"b"}])"), "ab");
  EXPECT_EQ(join("[]"), "");
  EXPECT_EQ(join(R"({"text":"not an array"})"), "");
  EXPECT_EQ(join_cohere_text(json::Element()), "");
  EXPECT_EQ(join(R"([{"text":"a","text":"b"},{"text":"c\u00e9"}])"), "bc\xc3\xa9");
}

// The mapping is case-sensitive: lowercase "complete" gives Unknown, as do unlisted and empty
// reasons.
TEST(CohereFinishReason, Table) {
  using contract::FinishReasonV1;
  EXPECT_EQ(map_cohere_finish_reason("COMPLETE"), FinishReasonV1::Stop);
  EXPECT_EQ(map_cohere_finish_reason("STOP_SEQUENCE"), FinishReasonV1::Stop);
  EXPECT_EQ(map_cohere_finish_reason("MAX_TOKENS"), FinishReasonV1::Length);
  EXPECT_EQ(map_cohere_finish_reason("TOOL_CALL"), FinishReasonV1::ToolCalls);
  for (const char* r : {"complete", "ERROR", "", "TIMEOUT"}) {
    EXPECT_EQ(map_cohere_finish_reason(r), FinishReasonV1::Unknown) << r;
  }
}

// --- stream --------------------------------------------------------------

using contract::ChatStreamEventV1;
using transport::ByteStreamItem;
using transport::EventStreamItem;

// The chunks are wrapped in a vector stream, decoded with the request model, and drained fully,
// error items included.
std::vector<EventStreamItem> decode_stream(std::vector<ByteStreamItem> chunks) {
  return test::drain(
      new_cohere_stream_decoder(transport::vector_stream(std::move(chunks)), std::string(kRequestModel)));
}

// The attempt number rides on the observed chunks and shows up in the final usage event; the usage
// test below uses 3.
std::string stream_text(std::string_view body, const std::vector<std::size_t>& cuts, std::uint32_t attempt = 1) {
  return test::items_text(
      decode_stream(test::observe_chunks(transport::StreamFamily::cohere, body, cuts, attempt)));
}

// tests/fixtures/cohere/stream/<case>.sse -> <case>.events.jsonl (one item per line).
TEST(CohereStreamGolden, RecordedStreamsGiveTheirEvents) {
  // At least six fixtures are required, so an empty or misplaced fixture directory cannot pass
  // with no cases.
  const auto cases = files_ending(fixture_path("cohere/stream"), ".sse");
  ASSERT_GE(cases.size(), 6u);
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    // The expected file is the case name with ".sse" replaced by ".events.jsonl".
    expect_golden(path.parent_path() / (name_without(path, ".sse") + ".events.jsonl"),
                  stream_text(read_file(path), {}));
  }
}

// Every stream split into two chunks at every offset, and fed one byte per
// chunk, gives the one-shot result.
TEST(CohereStreamSplits, EveryOffsetGivesTheOneShotResult) {
  const std::size_t stride = transport::testing::split_stride();
  for (const auto& path : files_ending(fixture_path("cohere/stream"), ".sse")) {
    SCOPED_TRACE(path.filename().string());
    const std::string body = read_file(path);
    test::expect_splits_give_the_one_shot_result(
        body, stride, [](std::string_view b, const std::vector<std::size_t>& cuts) { return stream_text(b, cuts); });
  }
}

// One final usage event, from the transport's snapshot at the end of the
// body, carrying the chunk's attempt; none when no usage was seen.
TEST(CohereStream, UsageArrivesOnceAtTheEnd) {
  // The fixture reports usage twice. Cutting it at offsets 10 and 60 with attempt 3 must still
  // give a single final usage event, with tokens_in 2 and attempts 3 taken from the chunks.
  const std::string body = read_file(fixture_path("cohere/stream") / "usage_twice.sse");
  const auto items = decode_stream(test::observe_chunks(transport::StreamFamily::cohere, body, {10, 60}, 3));
  int usage_events = 0;
  for (const auto& item : items) {
    if (const auto* u = std::get_if<ChatStreamEventV1::Usage>(&item.value().value)) {
      ++usage_events;
      EXPECT_EQ(u->usage.attempts, 3u);
      EXPECT_EQ(u->usage.tokens_in, 2u);
      EXPECT_EQ(u->usage.completeness, metering::UsageCompleteness::final);
      EXPECT_EQ(u->usage.outcome, "success");
    }
  }
  EXPECT_EQ(usage_events, 1);
  // A body holding only message-start gives response_start and nothing more, with no usage event,
  // because no usage was seen.
  EXPECT_EQ(stream_text("data: {\"type\":\"message-start\",\"id\":\"n\"}\n\n", {}),
            "{\"event\":\"response_start\",\"id\":\"n\",\"model\":\"request-model\"}\n");
}

// Repeated keys read as the last one; escaped strings come out decoded.
TEST(CohereStream, RepeatedKeysReadTheLastAndEscapesAreDecoded) {
  // Reading each repeated key as its last value gives a message-start with id "bé", text "y\"z",
  // tool call index 2 named "g", and finish reason MAX_TOKENS, which maps to "length".
  const std::string body =
      R"(data: {"type":"content-delta","type":"message-start","id":"a","id":"b\u00e9"})"
      "\n\n"
      R"(data: {"type":"content-delta","delta":{"message":{"content":{"text":"x","text":"y\"z"}}}})"
      "\n\n"
      R"(data: {"type":"tool-call-start","index":1,"index":2,"delta":{"message":{"tool_calls":)"
      R"({"id":"t","function":{"name":"f","name":"g"}}}}})"
      "\n\n"
      R"(data: {"type":"tool-call-delta","index":2,"delta":{"message":{"tool_calls":)"
      R"({"function":{"arguments":"{\"q\""}}}}})"
      "\n\n"
      R"(data: {"type":"tool-call-end","index":2})"
      "\n\n"
      R"(data: {"type":"message-end","delta":{"finish_reason":"COMPLETE","finish_reason":"MAX_TOKENS"}})"
      "\n\n";
  EXPECT_EQ(stream_text(body, {}),
            "{\"event\":\"response_start\",\"id\":\"b\xc3\xa9\",\"model\":\"request-model\"}\n"
            "{\"event\":\"text_delta\",\"delta\":\"y\\\"z\"}\n"
            "{\"event\":\"tool_call_start\",\"index\":2,\"id\":\"t\",\"name\":\"g\"}\n"
            "{\"event\":\"tool_call_arguments_delta\",\"index\":2,\"delta\":\"{\\\"q\\\"\"}\n"
            "{\"event\":\"tool_call_end\",\"index\":2}\n"
            "{\"event\":\"finish\",\"reason\":\"length\"}\n");
}

// A text delta, the payload under test, then a message-end with usage.
std::string around_text_and_end(std::string_view payload) {
  // The payload is framed by a text delta of "Hi" and a message-end carrying COMPLETE and usage of
  // 2 in and 1 out. If the payload were harmless, a finish and a usage event would follow the
  // text.
  return "data: {\"type\":\"content-delta\",\"delta\":{\"message\":{\"content\":{\"text\":\"Hi\"}}}}\n\n"
         "data: " + std::string(payload) + "\n\n"
         "data: {\"type\":\"message-end\",\"delta\":{\"finish_reason\":\"COMPLETE\","
         "\"usage\":{\"tokens\":{\"input_tokens\":2,\"output_tokens\":1}}}}\n\n";
}

constexpr std::string_view kTextDeltaItem = "{\"event\":\"text_delta\",\"delta\":\"Hi\"}\n";

// An "error" event, or an error object without a "type" as a gateway sends
// it after the 2xx status, ends the stream: the text before it stands, and
// neither the finish nor the usage of the lines after it follows.
TEST(CohereStream, ErrorPayloadsEndTheStreamWithTheirMessage) {
  // Where the message comes from: a string error.message is used; a string "error" is used
  // directly; a non-string error.message falls back to the top-level "message"; with none of
  // these, the default text is used.
  struct Case {
    std::string_view payload;
    std::string_view message;
  } cases[] = {
      {R"({"type":"error","error":{"message":"quota exhausted"}})", "quota exhausted"},
      {R"({"error":{"message":"quota exhausted","type":"server_error"}})", "quota exhausted"},
      {R"({"error":"plain","message":"top"})", "plain"},
      {R"({"type":"error","error":{"message":7},"message":"top"})", "top"},
      {R"({"type":"error"})", msg::kCohereStreamErrorDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // The "error: transport error: " prefix shows that each such payload becomes a Transport-kind
    // error item. Nothing from the message-end appears after it.
    EXPECT_EQ(stream_text(around_text_and_end(c.payload), {}),
              std::string(kTextDeltaItem) + "error: transport error: " + std::string(c.message) + "\n");
  }
  // An "error" member beside another string "type" is that type's payload.
  const std::string typed =
      stream_text(around_text_and_end(R"({"type":"citation-start","error":{"message":"m"}})"), {});
  // Only the start is checked: the citation-start payload does not stop the stream, and the finish
  // from the message-end still follows the text.
  EXPECT_TRUE(typed.starts_with(std::string(kTextDeltaItem) + "{\"event\":\"finish\",\"reason\":\"stop\"}\n"))
      << typed;
  // A null "error" is none: untyped, the payload is skipped like any other.
  for (std::string_view payload : {R"({"error":null,"type":7})", R"({"error":null})"}) {
    // Both payloads must decode exactly like one whose "type" is the number 7, which the decoder
    // skips.
    EXPECT_EQ(stream_text(around_text_and_end(payload), {}), stream_text(around_text_and_end(R"({"type":7})"), {}))
        << payload;
  }
}

// The second chunk is a failure. The decoder passes it on and stops, so the half-read "data:
// {\"type\":" line and the third chunk's message-end never produce a finish.
TEST(CohereStream, ByteStreamErrorIsPassedOnAndEndsTheDecoder) {
  std::vector<ByteStreamItem> chunks;
  chunks.emplace_back(test::chunk("data: {\"type\":\"message-start\",\"id\":\"e\"}\n\ndata: {\"type\":"));
  chunks.emplace_back(fail(transport::ProviderError::transport("request or response body error")));
  chunks.emplace_back(test::chunk("\"message-end\",\"delta\":{\"finish_reason\":\"COMPLETE\"}}\n\n"));
  EXPECT_EQ(test::items_text(decode_stream(std::move(chunks))),
            "{\"event\":\"response_start\",\"id\":\"e\",\"model\":\"request-model\"}\n"
            "error: transport error: request or response body error\n");
}

// --- end to end: backend, resilient endpoint, Cohere endpoint, HTTP ------

namespace lt = korvel::transport::testing;

// The endpoint uses the loopback server's origin and the key "co-test", which the server later
// sees as "Bearer co-test". The resilient wrapper allows max_retries retries, and the backend
// pairs it with the Cohere codec.
std::shared_ptr<FamilyBackend> cohere_backend(const lt::LoopbackServer& server, std::uint32_t max_retries) {
  auto endpoint = std::make_shared<transport::FamilyEndpoint>(transport::TransportFamily::cohere, "", server.origin(), "co-test", test::endpoint_client());
  return std::make_shared<FamilyBackend>(kCohereCodec, test::resilient(std::move(endpoint), max_retries));
}

// max_output_tokens 50 goes on the wire as max_tokens 50, and the plain-string content becomes an
// array with one text part, as the body checks below show.
constexpr std::string_view kCohereRequest =
    R"({"model":"request-model","messages":[{"role":"user","content":"hi"}],"max_output_tokens":50})";

// The first request gets a 503 and the second a 200. The atomic counter keeps the handler's call
// count correct on the server's side.
TEST(CohereEndToEnd, BufferedCallAfterARetry) {
  const std::string body = read_file(fixture_path("cohere/decode") / "body_text.response.json");
  std::atomic<int> calls{0};
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    if (calls.fetch_add(1) == 0) {
      c.write(lt::response(503, "busy"));
      return;
    }
    c.write(lt::response(200, body, {{"content-type", "application/json"}}));
  });
  auto backend = cohere_backend(server, 2);
  EXPECT_EQ(backend->provider_id(), "cohere");
  http::HeaderMap wire;
  wire.append("x-korvel-step-id", "step-1");
  // block_on yields two layers of result: the outer one for the runtime and the inner one for the
  // provider call. Both are checked.
  auto got = rt::block_on(backend->complete(read_request(kCohereRequest), wire));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << transport::format_provider_error(got->error());

  std::string written;
  contract::write_chat_response_json(written, got->value());
  std::string expected = read_file(fixture_path("cohere/decode") / "body_text.expected.json");
  // Drops the golden's trailing line feed, which the written response JSON lacks.
  expected.pop_back();
  expected = test::as_call_response(std::move(expected), 2);
  EXPECT_EQ(written, expected);

  const auto requests = server.received();
  // The retry resends the same request. Both copies must carry the same target, key, forwarded
  // step-id header and body.
  ASSERT_EQ(requests.size(), 2u);
  for (const lt::Request& sent : requests) {
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v2/chat");
    EXPECT_EQ(sent.header("authorization"), "Bearer co-test");
    EXPECT_EQ(sent.header("x-korvel-step-id"), "step-1");
    // The comparison is exact, so the members must appear in this order, and "stream" must be
    // false for a buffered call.
    EXPECT_EQ(sent.body,
              R"({"max_tokens":50,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
              R"("model":"request-model","stream":false})");
  }
}

// With include_native_response false, the decoded response has no extensions. With zero retries,
// usage reports one attempt, and the fixture's two tool calls are still decoded.
TEST(CohereEndToEnd, WithoutNativeResponseThereAreNoExtensions) {
  const std::string body = read_file(fixture_path("cohere/decode") / "body_tool_calls.response.json");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(200, body, {{"content-type", "application/json"}}));
  });
  contract::ChatRequestV1 request = read_request(kCohereRequest);
  request.include_native_response = false;
  auto got = rt::block_on(cohere_backend(server, 0)->complete(std::move(request), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << transport::format_provider_error(got->error());
  EXPECT_TRUE(got->value().extensions.empty());
  EXPECT_EQ(got->value().usage.attempts, 1u);
  EXPECT_EQ(got->value().output.tool_calls.size(), 2u);
}

// The SSE body is sent with chunked encoding in 89-byte slices, so chunk edges fall inside events.
// Each write is checked so the handler returns once a write fails.
TEST(CohereEndToEnd, StreamedCall) {
  const std::string sse = read_file(fixture_path("cohere/stream") / "stream_tool_calls.sse");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    if (!c.write(lt::chunked_head(200, {{"content-type", "text/event-stream"}}))) return;
    for (std::size_t at = 0; at < sse.size(); at += 89) {
      if (!c.write(lt::chunk(std::string_view(sse).substr(at, 89)))) return;
    }
    c.write(lt::kLastChunk);
  });
  auto backend = cohere_backend(server, 0);
  auto opened = rt::block_on(backend->stream(read_request(kCohereRequest), {}));
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->ok()) << transport::format_provider_error(opened->error());
  auto drained = test::drain_on_runtime(std::move(*opened).value());
  ASSERT_TRUE(drained.ok());
  // The decoder's events, and the one usage event (completeness unavailable)
  // with which the cache-observation stage reports the observation's first
  // change, right after response_start.
  std::string expected = read_file(fixture_path("cohere/stream") / "stream_tool_calls.events.jsonl");
  // The cache-observation stage adds one usage event right after response_start. It is inserted
  // after the golden's first line, and its completeness is "unavailable".
  expected.insert(expected.find('\n') + 1,
                  "{\"event\":\"usage\",\"usage\":{\"tokens_in\":0,\"tokens_out\":0,\"cache_creation_tokens\":0,"
                  "\"cache_read_tokens\":0,\"cache_read_observation\":{\"status\":\"absent\",\"source\":\"origin_usage\"},"
                  "\"completeness\":\"unavailable\",\"basis\":\"provider_reported\",\"attempts\":1}}\n");
  EXPECT_EQ(test::items_text(drained.value()), expected);

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v2/chat");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer co-test");
  // The same body as the buffered call, except that "stream" is true.
  EXPECT_EQ(requests[0].body,
            R"({"max_tokens":50,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
            R"("model":"request-model","stream":true})");
}

// Any request that reached the server would get a 500. A request count of zero shows that the file
// refusal, the empty model and the qualified buffered call all fail before anything is sent.
TEST(CohereEndToEnd, RefusalsAndQualifiedCallsSendNothing) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) { c.write(lt::response(500, "no")); });
  auto backend = cohere_backend(server, 0);
  auto refused = rt::block_on(backend->stream(
      read_request(R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file_id":"f"}]}]})"), {}));
  ASSERT_TRUE(refused.ok());
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().message(), "Cohere codec does not support audio/file parts");
  auto invalid = rt::block_on(backend->complete(read_request(R"({"model":"","messages":[]})"), {}));
  ASSERT_TRUE(invalid.ok());
  ASSERT_FALSE(invalid->ok());
  EXPECT_EQ(invalid->error().message(), "model must not be empty");
  auto qualified = rt::block_on(backend->complete_qualified(read_request(kCohereRequest), {}));
  ASSERT_TRUE(qualified.ok());
  ASSERT_FALSE(qualified->ok());
  EXPECT_EQ(qualified->error().message(), "qualified buffered usage is unsupported by this typed provider");
  EXPECT_EQ(server.requests(), 0u);
}

}  // namespace
}  // namespace korvel::codecs
