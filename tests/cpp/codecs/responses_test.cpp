/*
 * Tests for the OpenAI Responses codec: the request encoder in its plain and Codex flavours, the
 * buffered response decoder, the helpers for finish reason, status and tool-argument merging, the
 * stream decoder, and the Codex fold that turns a decoded stream into one response. Golden tests
 * walk a fixture directory and compare each result with a checked-in file through expect_golden.
 * Failures are rendered as ProviderErrorV1 JSON, so a golden can hold either outcome. Stream tests
 * first pass each body through the transport's UsageObserver, so the decoder gets chunks as the
 * endpoint would hand them. They then drain the decoder and render its items as text lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/golden.h"
#include "korvel/codecs/messages.h"
#include "korvel/codecs/responses.h"
#include "korvel/codecs/stream_frame.h"
#include "korvel/codecs/responses_fold.h"
#include "korvel/contract/provider_error.h"
#include "korvel/contract/reader.h"
#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"
#include "korvel/metering/usage.h"
#include "korvel/transport/cache_observation.h"
#include "korvel/transport/usage_observer.h"
#include "stream_support.h"
#include "transport/recorded_streams.h"

namespace korvel::codecs {
namespace {

using contract::ChatRequestV1;
using contract::ChatStreamEventV1;
using contract::FinishReasonV1;
using test::drain;
using test::items_text;
using transport::ByteStreamItem;
using transport::EventStreamItem;
using test::expect_golden;
using test::files_ending;
using test::fixture_path;
using test::read_file;

// Precondition: the file name ends with `suffix`. Callers only pass paths that files_ending found
// with that same suffix. For example, "tools.request.json" with ".request.json" gives "tools".
std::string name_without(const std::filesystem::path& path, std::string_view suffix) {
  std::string name = path.filename().string();
  name.resize(name.size() - suffix.size());
  return name;
}

// A request that fails to parse is a non-fatal failure that carries the reader's error text. A
// default ChatRequestV1 is then returned, so the golden loop goes on to the other cases.
ChatRequestV1 read_request(std::string_view text) {
  auto r = contract::read_chat_request_json(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : ChatRequestV1{};
}

// A failure as its ProviderErrorV1 document, so every golden stays JSON.
std::string error_json(const transport::ProviderError& error) {
  std::string out;
  contract::write_provider_error_json(out, transport::to_provider_error_v1(error));
  return out;
}

// Either the encoded body or the refusal as error JSON, so a golden can record an expected refusal
// as text.
std::string encode_text(const ChatRequestV1& request, bool codex) {
  auto body = encode_responses_request(request, codex);
  if (!body.ok()) return error_json(body.error());
  return json::to_json(*body);
}

// --- request ------------------------------------------------------------------

// tests/fixtures/openai_responses/encode/<case>.request.json -> <case>.plain.json
// and <case>.codex.json: the native body of each flavour, or its refusal.
TEST(ResponsesEncoderGolden, RequestsGiveTheirNativeBodies) {
  // The minimum count fails the test when the directory yields too few cases, so a directory that
  // has lost its files cannot pass by running nothing.
  const auto cases = files_ending(fixture_path("openai_responses/encode"), ".request.json");
  ASSERT_GE(cases.size(), 15u);
  for (const auto& path : cases) {
    // Each expectation inside this iteration is tagged with the fixture name.
    SCOPED_TRACE(path.filename().string());
    const std::string name = name_without(path, ".request.json");
    const ChatRequestV1 request = read_request(read_file(path));
    // Each request gives two goldens, one per flavour. The trailing line feed matches the golden
    // files' last line.
    expect_golden(path.parent_path() / (name + ".plain.json"), encode_text(request, false) + "\n");
    expect_golden(path.parent_path() / (name + ".codex.json"), encode_text(request, true) + "\n");
  }
}

// The plain string content becomes a single input_text part inside a message item. Keys come out
// in ascending order ("input" before "model"), and optional fields that are unset are not written
// at all.
TEST(ResponsesEncoder, OneUserMessageGivesTheMinimalBody) {
  const ChatRequestV1 request = read_request(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(encode_text(request, false),
            R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"}],"model":"m"})");
}

// Each case pairs a request and a flavour with its exact refusal text. The stop field is refused
// in the plain flavour and the seed field in the Codex flavour. The last two cases show that a
// system message holding only whitespace counts as an empty instruction for Codex, just as having
// no system message at all does.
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
  // Every case must fail with kind InvalidRequest. A transport-style error would fail the kind
  // check even when the text matches.
  for (const Case& c : cases) {
    auto body = encode_responses_request(read_request(c.request), c.codex);
    ASSERT_FALSE(body.ok()) << c.request;
    EXPECT_EQ(body.error().kind(), transport::ProviderErrorKind::InvalidRequest) << c.request;
    EXPECT_EQ(body.error().message(), c.message) << c.request;
  }
}

// The request is built in code instead of parsed, with an empty model and an empty stop vector.
// The message is the validation text alone, with no prefix, and here the model check is the one
// reported.
TEST(ResponsesEncoder, ValidationFailureIsTheBareMessage) {
  ChatRequestV1 request;
  request.model = "";
  request.stop = std::vector<std::string>{};
  auto body = encode_responses_request(request, true);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().kind(), transport::ProviderErrorKind::InvalidRequest);
  EXPECT_EQ(body.error().message(), "model must not be empty");
}

// System and developer messages feed the instructions in order, and the user message does not.
// Text parts within one message join with nothing between them ("B" + "C" gives "BC"). Messages
// join with "\n\n" and nothing is trimmed. So " A " keeps its spaces, and the trailing empty
// system message still adds a separator: " A \n\nBC\n\n".
TEST(ResponsesEncoder, CodexInstructionsJoinWithTwoLineFeedsAndStayUntrimmed) {
  const ChatRequestV1 request = read_request(
      R"({"model":"m","messages":[{"role":"system","content":" A "},{"role":"user","content":"u"},)"
      R"({"role":"developer","content":[{"type":"text","text":"B"},{"type":"text","text":"C"}]},)"
      R"({"role":"system","content":""}]})");
  // The result wraps an optional string, and the test compares against an engaged optional.
  auto joined = responses_codex_instructions(request.messages);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined.value(), std::optional<std::string>(" A \n\nBC\n\n"));
  auto body = encode_responses_request(request, true);
  ASSERT_TRUE(body.ok());
  // The body's "instructions" carries the same joined text, untrimmed.
  EXPECT_EQ(*body->get("instructions")->as_string(), " A \n\nBC\n\n");
  // Only the user message is an input item.
  EXPECT_EQ(body->get("input")->as_array()->size(), 1u);
}

// JSON text cannot carry infinity, so the value is set after parsing. The encoder writes null for
// it instead of refusing the request.
TEST(ResponsesEncoder, NonFiniteTemperatureIsNull) {
  ChatRequestV1 request = read_request(R"({"model":"m","messages":[]})");
  request.temperature = std::numeric_limits<double>::infinity();
  EXPECT_EQ(encode_text(request, false), R"({"input":[],"model":"m","temperature":null})");
}

// Tool definitions write unset optional fields and a default parameters Value as explicit nulls,
// and each gets "type":"function". Function call items pass arguments through verbatim, even "{not
// json" or an empty string. The call's extensions are not written, and items are appended after
// what the array already holds ("kept").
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
  // An empty call list appends nothing, so the array keeps its three elements.
  encode_responses_function_call_items({}, items);
  EXPECT_EQ(items.size(), 3u);
}

// A json_schema format is flattened: name, schema and strict move up from the nested json_schema
// object and description is dropped. Missing name and schema become null and a missing strict
// becomes false, while an explicit null strict stays null. A non-object json_schema acts as if it
// were missing. Other objects pass through with their extra keys. The type match is
// case-sensitive, so "JSON_SCHEMA" is left unchanged, and non-object formats come back as given.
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
  // `.value()` needs every case's format text to be valid JSON.
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_json(responses_text_format(json::parse(c.format).value())), c.expected) << c.format;
  }
}


// --- buffered response --------------------------------------------------------

constexpr std::string_view kRequestModel = "request-model";

// `text` read into a document (which borrows it); a bad text fails the test
// and gives an empty document.
json::Document document(std::string_view text) {
  // The document borrows `text`, so the caller's text must outlive the returned document. A
  // default document stands in when parsing fails, so the caller still gets a root to pass on.
  auto doc = json::Document::parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? std::move(doc).value() : json::Document();
}

// What the buffered call gets back for one 2xx body: the usage the
// transport's Responses parser reads from it, then the decoder.
std::string decode_text(const std::string& text) {
  // A fixture that does not parse comes back as text, so the golden mismatch shows the reason.
  // Usage is parsed from the body before decoding, and the decoder receives the request model to
  // use as its fallback model.
  auto body = json::Document::parse(text);
  if (!body.ok()) return "invalid fixture: " + body.error().to_string();
  const metering::ParsedUsage usage = metering::parse_builtin_usage("openai_responses", body->root());
  auto response = decode_responses_response(body->root(), usage, kRequestModel);
  if (!response.ok()) return error_json(response.error());
  std::string out;
  contract::write_chat_response_json(out, *response);
  return out;
}

// The recorded bodies (each with its <case>.source.txt) and the hand-made
// ones: decode/<case>.response.json -> decode/<case>.expected.json.
TEST(ResponsesDecoderGolden, BodiesGiveTheirNeutralResponses) {
  // Both lists come from the same directory. Exactly four bodies are recorded ones, and at least
  // eight more hand-made bodies must be present beside them.
  const auto bodies = files_ending(fixture_path("openai_responses/decode"), ".response.json");
  const auto recorded = files_ending(fixture_path("openai_responses/decode"), ".source.txt");
  ASSERT_EQ(recorded.size(), 4u);
  ASSERT_GE(bodies.size(), recorded.size() + 8);
  for (const auto& path : bodies) {
    SCOPED_TRACE(path.filename().string());
    expect_golden(path.parent_path() / (name_without(path, ".response.json") + ".expected.json"),
                  decode_text(read_file(path)) + "\n");
  }
}

// The response's extensions have one entry: the whole body under "openai_responses", equal to an
// independent parse of the same text. The single tool call keeps its own output item ("/output/0")
// under the same key. With the empty usage passed here, attempts stays 0, and the outcome
// "success" comes from the body's status.
TEST(ResponsesDecoder, ExtensionsHoldTheWholeBodyAndEachCallItsItem) {
  const std::string text = read_file(fixture_path("openai_responses/decode") / "doc_body_function_call.response.json");
  const json::Value copy = json::parse(text).value();
  auto response = decode_responses_response(document(text).root(), {}, kRequestModel);
  ASSERT_TRUE(response.ok());
  ASSERT_EQ(response->extensions.size(), 1u);
  EXPECT_EQ(*response->extensions.find("openai_responses"), copy);
  ASSERT_EQ(response->output.tool_calls.size(), 1u);
  const contract::ToolCallV1& call = response->output.tool_calls[0];
  EXPECT_EQ(call.id, "call_unLAR8MvFNptuiZK6K6HCy5k");
  EXPECT_EQ(*call.extensions.find("openai_responses"), *copy.pointer("/output/0"));
  EXPECT_EQ(response->finish_reason, FinishReasonV1::ToolCalls);
  EXPECT_EQ(response->usage.attempts, 0u);
  EXPECT_EQ(response->usage.outcome, "success");
}

// A repeated key counts once, with its last value, wherever the decoder
// reads, and the kept native values hold one member per key in byte order.
TEST(ResponsesDecoder, RepeatedKeysReadTheirLastValue) {
  // Top-level duplicates: the second "output" (one function call) replaces the first (a message),
  // so there is no text content. The id becomes "resp_2" and the status "completed" gives the
  // outcome "success". Inside the item, name "g" and arguments {"a":1} win, and the one call_id
  // "c1" is kept.
  const std::string text =
      R"({"id":"resp_1","output":[{"type":"message","content":[{"type":"output_text","text":"dropped"}]}],)"
      R"("status":"incomplete","model":"m1","id":"resp_2","status":"completed",)"
      R"("output":[{"type":"function_call","name":"f","call_id":"c1","arguments":"{}",)"
      R"("name":"g","arguments":"{\"a\":1}"}]})";
  auto response = decode_responses_response(document(text).root(), {}, kRequestModel);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->id, "resp_2");
  EXPECT_EQ(response->model, "m1");
  EXPECT_FALSE(response->output.content);
  ASSERT_EQ(response->output.tool_calls.size(), 1u);
  EXPECT_EQ(response->output.tool_calls[0].name, "g");
  EXPECT_EQ(response->output.tool_calls[0].arguments, R"({"a":1})");
  EXPECT_EQ(response->usage.outcome, "success");
  EXPECT_EQ(response->finish_reason, FinishReasonV1::ToolCalls);
  const json::Value whole = json::parse(text).value();
  // The expected side is the same text passed through json::parse, so this check holds only while
  // both collapse duplicate keys the same way.
  EXPECT_EQ(json::to_json(*response->extensions.find("openai_responses")), json::to_json(whole));
  EXPECT_EQ(json::to_json(*response->output.tool_calls[0].extensions.find("openai_responses")),
            R"({"arguments":"{\"a\":1}","call_id":"c1","name":"g","type":"function_call"})");
}

// These cover an object under "output", a missing key, a root that is not an object, and null.
// Each is a Transport error, not InvalidRequest, with one fixed message.
TEST(ResponsesDecoder, MissingOutputArrayIsATransportError) {
  for (const char* text : {R"({"output":{}})", R"({"status":"completed"})", R"([])", R"({"output":null})"}) {
    auto response = decode_responses_response(document(text).root(), {}, kRequestModel);
    ASSERT_FALSE(response.ok()) << text;
    EXPECT_EQ(response.error().kind(), transport::ProviderErrorKind::Transport);
    EXPECT_EQ(response.error().message(), "OpenAI Responses response has no output array");
  }
}

// Having tool calls overrides the status: an incomplete max_output_tokens response still gives
// ToolCalls. Otherwise "completed" gives Stop, and incomplete with content_filter or
// max_output_tokens gives ContentFilter or Length. A case mismatch, null or missing details, other
// statuses, a non-string status, an empty object or a null root all give Unknown.
TEST(ResponsesRules, FinishReasonTable) {
  struct Case {
    const char* response;
    bool tool_calls;
    FinishReasonV1 expected;
  } cases[] = {
      {R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})", true, FinishReasonV1::ToolCalls},
      {R"({"status":"completed"})", false, FinishReasonV1::Stop},
      {R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})", false, FinishReasonV1::ContentFilter},
      {R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})", false, FinishReasonV1::Length},
      {R"({"status":"incomplete","incomplete_details":{"reason":"Max_Output_Tokens"}})", false, FinishReasonV1::Unknown},
      {R"({"status":"incomplete","incomplete_details":null})", false, FinishReasonV1::Unknown},
      {R"({"status":"incomplete"})", false, FinishReasonV1::Unknown},
      {R"({"status":"failed"})", false, FinishReasonV1::Unknown},
      {R"({"status":"Completed"})", false, FinishReasonV1::Unknown},
      {R"({"status":1})", false, FinishReasonV1::Unknown},
      {R"({})", false, FinishReasonV1::Unknown},
      {R"(null)", false, FinishReasonV1::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map_responses_finish_reason(document(c.response).root(), c.tool_calls), c.expected) << c.response;
  }
}

// Token counters, the reasoning_included flag and the duration come from the parsed usage. The
// reasoning count comes from the body's output_tokens_details (0, not 99). Completeness is final,
// basis provider_reported, attempts 0, and the outcome follows the status. The
// unsupported/origin_usage observation is absent from the written usage; the fold test treats this
// same pair as not allowed.
TEST(ResponsesRules, StatusGivesTheOutcomeAndUsageTheCounters) {
  metering::ParsedUsage parsed;
  parsed.tokens_in = 5;
  parsed.tokens_out = 6;
  parsed.cache_read_tokens = 7;
  parsed.reasoning_tokens = 99;  // never used: the body's own count decides
  parsed.reasoning_included = true;
  parsed.duration_ms = 40;
  parsed.cache_read_observation = metering::CacheReadObservation{metering::CacheReadStatus::unsupported,
                                                                  metering::CacheReadSource::origin_usage};
  std::string out;
  metering::write_usage_v2_json(
      out,
      responses_status(
          document(R"({"status":"completed","usage":{"output_tokens_details":{"reasoning_tokens":0}}})").root(),
          parsed));
  EXPECT_EQ(out,
            R"({"tokens_in":5,"tokens_out":6,"cache_creation_tokens":0,"cache_read_tokens":7,"reasoning_tokens":0,)"
            R"("reasoning_included":true,"completeness":"final","basis":"provider_reported","attempts":0,)"
            R"("outcome":"success","duration_ms":40,"duration_source":"origin"})");

  struct Case {
    const char* response;
    const char* outcome;
  } cases[] = {
      {R"({"status":"incomplete"})", "incomplete"},
      {R"({"status":"failed"})", "error"},
      {R"({"status":"in_progress"})", "unknown"},
      {R"({"status":null})", "unknown"},
      {R"({})", "unknown"},
  };
  // Outcome mapping: incomplete gives "incomplete", failed gives "error", and in_progress, null or
  // a missing status give "unknown". A body without usage details leaves reasoning_tokens unset.
  for (const Case& c : cases) {
    const metering::UsageV2 usage = responses_status(document(c.response).root(), {});
    EXPECT_EQ(usage.outcome, c.outcome) << c.response;
    EXPECT_EQ(usage.attempts, 0u);
    EXPECT_FALSE(usage.reasoning_tokens);
  }
}

// A completed argument text that extends what was streamed returns only the missing tail: "ab"
// then "abc" gives "c". The call is then marked completed and holds the full text. The same full
// text again gives "". After completion, any other text (differing, shorter or longer) is a
// Transport error, and the stored text stays "abc".
TEST(ResponsesRules, MergeToolArguments) {
  OpenToolCall call{.arguments = "ab", .completed = false};
  EXPECT_EQ(merge_tool_arguments(call, "abc").value(), "c");
  EXPECT_TRUE(call.completed);
  EXPECT_EQ(call.arguments, "abc");
  EXPECT_EQ(merge_tool_arguments(call, "abc").value(), "");
  for (std::string_view conflicting : {"abd", "ab", "abcd"}) {
    auto merged = merge_tool_arguments(call, conflicting);
    ASSERT_FALSE(merged.ok()) << conflicting;
    EXPECT_EQ(merged.error().kind(), transport::ProviderErrorKind::Transport);
    EXPECT_EQ(merged.error().message(), "conflicting completed tool arguments");
    EXPECT_EQ(call.arguments, "abc");
  }

  // With nothing streamed yet, the whole completed text is the delta.
  OpenToolCall fresh;
  EXPECT_EQ(merge_tool_arguments(fresh, "{}").value(), "{}");
  OpenToolCall streamed{.arguments = "abc", .completed = false};
  // Before completion, a text that does not extend the streamed "abc" fails, whether it differs or
  // is shorter. The call stays open and unchanged, so a later matching text can still complete it
  // with an empty delta.
  for (std::string_view conflicting : {"abd", "ab", "xbc"}) {
    EXPECT_FALSE(merge_tool_arguments(streamed, conflicting).ok()) << conflicting;
    EXPECT_FALSE(streamed.completed);
    EXPECT_EQ(streamed.arguments, "abc");
  }
  EXPECT_EQ(merge_tool_arguments(streamed, "abc").value(), "");
  EXPECT_TRUE(streamed.completed);
}


// --- stream decoder -----------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature; GCC defines the __SANITIZE_* macros checked
// above. The split test uses this flag to thin out its offsets on long streams.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
// A compiler with neither mechanism counts as unsanitized.
constexpr bool kSanitized = false;
#endif

// The transport's own Responses observation over `body` cut at `cuts`: the
// chunks exactly as the endpoint hands them to the decoder.
std::vector<ByteStreamItem> observe(std::string_view body, const std::vector<std::size_t>& cuts,
                                    std::uint32_t attempt = 1) {
  // The body is fed in pieces through a Responses observer. A cut that does not move forward or
  // lies outside the body is skipped. For example, a 10-byte body with cuts {0, 4, 4, 12} gives
  // chunks [0,4) and [4,10). The rest of the body is pushed after the loop. on_end adds a closing
  // chunk only when the observer returns one.
  transport::UsageObserver observer(transport::StreamFamily::responses);
  std::vector<ByteStreamItem> items;
  std::size_t start = 0;
  auto push = [&](transport::ObservedChunk c) {
    // Each chunk's attempt is overwritten with the caller's value, so a test can check that the
    // decoder reports the chunk's attempt.
    c.attempt = attempt;
    items.emplace_back(std::move(c));
  };
  for (std::size_t cut : cuts) {
    if (cut <= start || cut >= body.size()) continue;
    push(observer.on_chunk(transport::SharedBytes(std::string(body.substr(start, cut - start)))));
    start = cut;
  }
  if (start < body.size()) push(observer.on_chunk(transport::SharedBytes(std::string(body.substr(start)))));
  if (auto closing = observer.on_end()) push(std::move(*closing));
  return items;
}

// The chunks are wrapped in a vector-backed byte stream and decoded with the request model as
// fallback. Every item is drained, errors included.
std::vector<EventStreamItem> decode_stream(std::vector<ByteStreamItem> chunks) {
  return drain(new_responses_stream_decoder(transport::vector_stream(std::move(chunks)), std::string(kRequestModel)));
}

std::string stream_text(std::string_view body, const std::vector<std::size_t>& cuts = {}, std::uint32_t attempt = 1) {
  return items_text(decode_stream(observe(body, cuts, attempt)));
}

// The recorded streams, framed as on the wire, and the hand-made ones.
std::vector<std::pair<std::string, std::string>> stream_cases() {
  // Recorded streams are stored as chunk lines and framed into SSE by frame_sse with the flags
  // shown. Hand-written .sse files are used as they are. The name without its suffix keys each
  // case's golden files.
  std::vector<std::pair<std::string, std::string>> cases;
  for (const auto& path : files_ending(fixture_path("openai_responses/stream"), ".chunks.jsonl")) {
    cases.emplace_back(name_without(path, ".chunks.jsonl"), transport::testing::frame_sse(read_file(path), true, false));
  }
  for (const auto& path : files_ending(fixture_path("openai_responses/stream"), ".sse")) {
    cases.emplace_back(name_without(path, ".sse"), read_file(path));
  }
  return cases;
}

// -> stream/<case>.events.jsonl, one item per line.
TEST(ResponsesStreamGolden, StreamsGiveTheirEvents) {
  // No line feed is appended, because items_text already ends each item's line with one.
  const auto cases = stream_cases();
  ASSERT_GE(cases.size(), 19u);
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    expect_golden(fixture_path("openai_responses/stream") / (name + ".events.jsonl"), stream_text(body));
  }
}

// Every stream split into two chunks at every offset, and fed one byte per
// chunk, gives the one-shot result (long streams: every 7th offset under
// sanitizers).
TEST(ResponsesStreamSplits, EveryOffsetGivesTheOneShotResult) {
  // The one-shot text is the reference. With sanitizers on, bodies over 4096 bytes are cut at
  // every 7th offset. The first mismatching cut reports a line diff and stops the split loop for
  // that stream. A cut at each offset from 1 to size-1 then gives one-byte chunks.
  for (const auto& [name, body] : stream_cases()) {
    SCOPED_TRACE(name);
    const std::string whole = stream_text(body);
    const std::size_t step = kSanitized && body.size() > 4096 ? 7 : 1;
    for (std::size_t cut = 1; cut < body.size(); cut += step) {
      const std::string split = stream_text(body, {cut});
      if (split != whole) {
        ADD_FAILURE() << "split at " << cut << "\n" << test::line_diff(whole, split);
        break;
      }
    }
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
    EXPECT_EQ(stream_text(body, every), whole) << "one byte per chunk";
  }
}

// Each failure of the decoder's own: a Transport error item with its exact
// text, after the events before it, and nothing after it (no finish, no
// usage, none of the lines that follow).
TEST(ResponsesStream, ErrorRowsEndTheStream) {
  // Cases cover upstream error events with a message, a numeric message (falling back to the
  // default text), a top-level message and no message at all. They also cover argument deltas or
  // done events with no open call, a delta after completion, and conflicting completed texts.
  struct Case {
    const char* file;
    std::size_t events_before;
    const char* message;
  } cases[] = {
      {"error_upstream_message", 1, "Upstream overloaded"},
      {"error_upstream_numeric_message", 1, "OpenAI Responses stream error"},
      {"error_upstream_top_message", 1, "Rate limit reached"},
      {"error_upstream_default", 1, "OpenAI Responses stream error"},
      {"error_delta_without_call", 1, "tool arguments delta without an open call"},
      {"error_delta_after_completion", 3, "tool arguments delta after completion"},
      {"error_done_without_call", 1, "completed tool arguments without an open call"},
      {"error_conflicting_done", 3, "conflicting completed tool arguments"},
      {"error_conflicting_item_done", 3, "conflicting completed tool arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // With no cuts, each fixture reaches the decoder as a single chunk.
    const auto items = decode_stream(observe(read_file(fixture_path("openai_responses/stream") / (std::string(c.file) + ".sse")), {}));
    // The exact size proves that nothing follows the error item.
    ASSERT_EQ(items.size(), c.events_before + 1) << items_text(items);
    for (std::size_t i = 0; i < c.events_before; ++i) EXPECT_TRUE(items[i].ok());
    ASSERT_FALSE(items.back().ok());
    EXPECT_EQ(items.back().error().kind(), transport::ProviderErrorKind::Transport);
    EXPECT_EQ(items.back().error().message(), c.message);
  }
}

// A text delta, the payload under test, then a terminal event with usage.
std::string around_text_and_completion(std::string_view payload) {
  // The payload sits between a text delta and a completion that carries usage. A test can
  // therefore see what precedes it and whether the completion after it is still reached.
  return "data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n\n"
         "data: " + std::string(payload) + "\n\n"
         "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\","
         "\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}}\n\n";
}

// The items any of these wrapped streams yields first. The start has a null id and the request
// model, because no event before the delta carries either.
constexpr std::string_view kTextDeltaItems =
    "{\"event\":\"response_start\",\"id\":null,\"model\":\"request-model\"}\n"
    "{\"event\":\"text_delta\",\"delta\":\"a\"}\n";

// An error object without a "type", as a gateway sends it after the 2xx
// status, ends the stream like an "error" event: after the events before it,
// with nothing after it (no usage, no finish). Its message is read
// "/error/message", "error", "message"; an "error" event keeps its own order
// ("/error/message" when that resolves, else "message").
TEST(ResponsesStream, UntypedErrorObjectsEndTheStream) {
  // In the second case the string "error" beats the top-level "message". In the third, the nested
  // message is a number and "error" is an object, so the top-level "top" is used. In the fourth,
  // the typed event's own order skips the string "error" and takes "message". Each text is
  // reported with the "transport error: " prefix.
  struct Case {
    std::string_view payload;
    std::string_view message;
  } cases[] = {
      {R"({"error":{"message":"quota exhausted","type":"server_error"}})", "quota exhausted"},
      {R"({"error":"plain","message":"top"})", "plain"},
      {R"({"error":{"message":7},"message":"top"})", "top"},
      {R"({"type":"error","error":"plain","message":"top"})", "top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(stream_text(around_text_and_completion(c.payload)),
              std::string(kTextDeltaItems) + "error: transport error: " + std::string(c.message) + "\n");
  }
  // An "error" member beside a string "type" is that type's payload.
  const std::string typed = stream_text(
      around_text_and_completion(R"({"type":"response.in_progress","error":{"message":"m"}})"));
  // The in_progress payload with an "error" member does not end the stream, which still reaches
  // the stop finish.
  EXPECT_TRUE(typed.starts_with(kTextDeltaItems)) << typed;
  EXPECT_TRUE(typed.ends_with("{\"event\":\"finish\",\"reason\":\"stop\"}\n")) << typed;
  // A null "error" is none: untyped, the payload is skipped like any other.
  for (std::string_view payload : {R"({"error":null,"type":7})", R"({"error":null})"}) {
    // The reference is a payload whose "type" is not a string, which the decoder skips.
    EXPECT_EQ(stream_text(around_text_and_completion(payload)), stream_text(around_text_and_completion(R"({"type":7})")))
        << payload;
  }
}

TEST(ResponsesStream, TerminalUsageCarriesTheChunkAttemptAndEndsTheSnapshotUsage) {
  // Decoding with attempt 3 gives four items. The third is the terminal usage, which takes its
  // attempts from the chunk, its outcome from the incomplete status and its 16 output tokens from
  // the fixture.
  const std::string body = read_file(fixture_path("openai_responses/stream") / "incomplete_length.sse");
  const auto items = decode_stream(observe(body, {}, 3));
  ASSERT_EQ(items.size(), 4u) << items_text(items);
  const auto& usage = std::get<ChatStreamEventV1::Usage>(items[2].value().value).usage;
  EXPECT_EQ(usage.attempts, 3u);
  EXPECT_EQ(usage.outcome, "incomplete");
  EXPECT_EQ(usage.tokens_out, 16u);
  // The transport saw the same usage: no second usage event, and no added finish.
  EXPECT_EQ(std::get<ChatStreamEventV1::Finish>(items[3].value().value).reason, FinishReasonV1::Length);
}

TEST(ResponsesStream, SnapshotUsageFollowsATerminalEventWithoutUsage) {
  // The chunk is built with attempt 2 and marked final, with a snapshot usage of 9 input tokens.
  // The completed event has no usage of its own, so finish comes first and the snapshot usage
  // follows. That usage takes attempts 2 from the chunk and the outcome "success" from the event's
  // status. A completed event alone produces no response_start.
  transport::ObservedChunk c = test::chunk(
      "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\"}}\n\n", 2);
  metering::ParsedUsage snapshot;
  snapshot.tokens_in = 9;
  c.final_usage = snapshot;
  c.is_final = true;
  std::vector<ByteStreamItem> chunks;
  chunks.emplace_back(std::move(c));
  EXPECT_EQ(items_text(decode_stream(std::move(chunks))),
            "{\"event\":\"finish\",\"reason\":\"stop\"}\n"
            "{\"event\":\"usage\",\"usage\":{\"tokens_in\":9,\"tokens_out\":0,\"cache_creation_tokens\":0,"
            "\"cache_read_tokens\":0,\"completeness\":\"final\",\"basis\":\"provider_reported\",\"attempts\":2,"
            "\"outcome\":\"success\"}}\n");
}

// The first chunk ends in the middle of a payload, and the timeout item arrives before the rest.
// The error is reported with its own text and no prefix, and the decoder stops without a finish.
// The later chunk that would complete the payload produces nothing.
TEST(ResponsesStream, ByteStreamErrorEndsTheDecoderWithoutAFinish) {
  std::vector<ByteStreamItem> chunks;
  chunks.emplace_back(test::chunk("data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n\ndata: {\"ty"));
  chunks.emplace_back(fail(transport::ProviderError::timeout(std::chrono::seconds(90))));
  chunks.emplace_back(test::chunk("pe\":\"response.completed\"}\n\n"));
  EXPECT_EQ(items_text(decode_stream(std::move(chunks))),
            "{\"event\":\"response_start\",\"id\":null,\"model\":\"request-model\"}\n"
            "{\"event\":\"text_delta\",\"delta\":\"a\"}\n"
            "error: timed out after 90s\n");
}

TEST(ResponsesStream, RepeatedKeysInAPayloadReadTheirLastValue) {
  // Within one payload, the last "type" and "delta" win, so the refusal delta "a" becomes the text
  // delta "b". The last "response" (completed) and its last "usage" (4 in, 5 out) give the usage
  // event. That event reports the cache observation as absent and comes before the finish.
  EXPECT_EQ(stream_text("data: {\"type\":\"response.refusal.delta\",\"delta\":\"a\","
                        "\"type\":\"response.output_text.delta\",\"delta\":\"b\"}\n\n"
                        "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"failed\"},"
                        "\"response\":{\"status\":\"completed\",\"usage\":{\"input_tokens\":1,"
                        "\"output_tokens\":2,\"total_tokens\":3},\"usage\":{\"input_tokens\":4,"
                        "\"output_tokens\":5,\"total_tokens\":9}}}\n\n"),
            "{\"event\":\"response_start\",\"id\":null,\"model\":\"request-model\"}\n"
            "{\"event\":\"text_delta\",\"delta\":\"b\"}\n"
            "{\"event\":\"usage\",\"usage\":{\"tokens_in\":4,\"tokens_out\":5,\"cache_creation_tokens\":0,"
            "\"cache_read_tokens\":0,\"cache_read_observation\":{\"status\":\"absent\",\"source\":\"origin_usage\"},"
            "\"reasoning_included\":true,\"completeness\":\"final\",\"basis\":\"provider_reported\",\"attempts\":1,"
            "\"outcome\":\"success\"}}\n"
            "{\"event\":\"finish\",\"reason\":\"stop\"}\n");
}

TEST(ResponsesStream, EmptyStreamGetsOnlyTheUnknownFinish) {
  // An empty body has no events but still ends with an unknown finish. In the second case, a
  // comment line and an event field with no data line count as an undecodable body, so the stream
  // errors and never finishes.
  EXPECT_EQ(stream_text(""), "{\"event\":\"finish\",\"reason\":\"unknown\"}\n");
  // Not empty, but without a payload: no stream, and no finish.
  EXPECT_EQ(stream_text(": ping\n\nevent: response.in_progress\n"),
            "error: transport error: error decoding response body\n");
}

TEST(ResponsesStream, LineLimitErrorGetsNoFinish) {
  std::vector<ByteStreamItem> chunks;
  // A single line one byte longer than MAX_UNTERMINATED_LINE_BYTES, with no line feed, gives the
  // limit error and no finish. The message names the limit in bytes.
  chunks.emplace_back(test::chunk(std::string(MAX_UNTERMINATED_LINE_BYTES + 1, 'x')));
  EXPECT_EQ(items_text(decode_stream(std::move(chunks))),
            "error: transport error: upstream stream exceeded 8388608 bytes with no line boundary\n");
}


// --- Codex fold ---------------------------------------------------------------

// A buffered Codex call's result for one recorded stream: the decoder inside
// wrap_event_stream, as the stream body builds it, folded.
std::string fold_text(std::string_view body) {
  // The decoder factory is wrapped around the observed bytes the way the stream body builds it,
  // and test::run drives the fold to its result. A fold failure is rendered as ProviderErrorV1
  // JSON.
  transport::EventStream events = transport::wrap_event_stream(
      transport::vector_stream(observe(body, {})), std::string(kRequestModel), &new_responses_stream_decoder);
  auto folded = test::run(fold_codex_stream(std::move(events)));
  if (!folded.ok()) return error_json(folded.error());
  std::string out;
  contract::write_chat_response_json(out, *folded);
  return out;
}

// Every stream of the decoder golden, folded -> stream/<case>.folded.json.
TEST(CodexFoldGolden, StreamsFoldIntoOneResponse) {
  // Every decoder-golden stream also has a folded golden beside its events file.
  for (const auto& [name, body] : stream_cases()) {
    SCOPED_TRACE(name);
    expect_golden(fixture_path("openai_responses/stream") / (name + ".folded.json"), fold_text(body) + "\n");
  }
}

ChatStreamEventV1 usage_event(std::uint64_t tokens_in, metering::UsageCompleteness completeness,
                              std::optional<metering::CacheReadObservation> observation) {
  // Attempts is fixed at 2, so the fold tests can see that the count carries over from the usage
  // events.
  metering::UsageV2 usage;
  usage.tokens_in = tokens_in;
  usage.completeness = completeness;
  usage.attempts = 2;
  usage.cache_read_observation = observation;
  return ChatStreamEventV1{ChatStreamEventV1::Usage{.usage = usage}};
}

constexpr metering::CacheReadObservation kReported{metering::CacheReadStatus::reported,
                                                   metering::CacheReadSource::origin_usage};
constexpr metering::CacheReadObservation kAbsent{metering::CacheReadStatus::absent,
                                                 metering::CacheReadSource::origin_usage};
constexpr metering::CacheReadObservation kUnsupported{metering::CacheReadStatus::unsupported,
                                                      metering::CacheReadSource::explicit_capability};
// Same status as kUnsupported but from origin_usage. The fold treats this pair as not allowed.
constexpr metering::CacheReadObservation kNotAllowed{metering::CacheReadStatus::unsupported,
                                                     metering::CacheReadSource::origin_usage};

std::string written(const contract::ChatResponseV1& response) {
  std::string out;
  contract::write_chat_response_json(out, response);
  return out;
}

TEST(CodexFold, EmptyStreamGivesTheBareResponseWithItsOwnAttempts) {
  // With no events the result has an empty model and output, no finish_reason, and unavailable
  // usage with 0 attempts. Only the transport marker extension is set.
  EXPECT_EQ(written(CodexStreamAggregate().finish()),
            R"({"schema_version":"1","model":"","output":{},"usage":{"tokens_in":0,"tokens_out":0,)"
            R"("cache_creation_tokens":0,"cache_read_tokens":0,"completeness":"unavailable",)"
            R"("basis":"provider_reported","attempts":0},)"
            R"("extensions":{"openai_responses":{"transport":"chatgpt_codex_stream_aggregate"}}})");
}

TEST(CodexFold, ToolCallsByIndexRestartAndDroppedDeltas) {
  using E = ChatStreamEventV1;
  // Tool calls are kept by index. A second start at index 0 restarts the call and drops "lost",
  // and the delta for index 5, which was never opened, is dropped. Calls come out in index order
  // (c0b before c2). Reasoning is not kept, text deltas concatenate and the refusal is kept. The
  // later start with a null id and model "m2" leaves no id and sets model m2. The last finish
  // wins.
  CodexStreamAggregate fold;
  const E events[] = {
      E{E::ResponseStart{.id = "r1", .model = "m1"}},
      E{E::ToolCallStart{.index = 2, .id = "c2", .name = "two"}},
      E{E::ToolCallStart{.index = 0, .id = "c0", .name = "zero"}},
      E{E::ToolCallArgumentsDelta{.index = 2, .delta = "{\"b\""}},
      E{E::ToolCallArgumentsDelta{.index = 0, .delta = "lost"}},
      E{E::ToolCallStart{.index = 0, .id = "c0b", .name = "zero_again"}},
      E{E::ToolCallArgumentsDelta{.index = 0, .delta = "{}"}},
      E{E::ToolCallArgumentsDelta{.index = 5, .delta = "dropped"}},
      E{E::ToolCallArgumentsDelta{.index = 2, .delta = ":1}"}},
      E{E::ToolCallEnd{.index = 2}},
      E{E::ReasoningDelta{.delta = "hidden"}},
      E{E::TextDelta{.delta = "He"}},
      E{E::TextDelta{.delta = "llo"}},
      E{E::RefusalDelta{.delta = "no"}},
      E{E::Finish{.reason = FinishReasonV1::Unknown}},
      E{E::ResponseStart{.id = std::nullopt, .model = "m2"}},
      E{E::Finish{.reason = FinishReasonV1::ToolCalls}},
  };
  // apply returns an error only for failing events, and none of these fail.
  for (const E& event : events) ASSERT_FALSE(fold.apply(event));
  EXPECT_EQ(written(std::move(fold).finish()),
            R"({"schema_version":"1","model":"m2","output":{"content":"Hello","tool_calls":[)"
            R"({"id":"c0b","name":"zero_again","arguments":"{}"},{"id":"c2","name":"two","arguments":"{\"b\":1}"}],)"
            R"("refusal":"no"},"finish_reason":"tool_calls","usage":{"tokens_in":0,"tokens_out":0,)"
            R"("cache_creation_tokens":0,"cache_read_tokens":0,"completeness":"unavailable",)"
            R"("basis":"provider_reported","attempts":0},)"
            R"("extensions":{"openai_responses":{"transport":"chatgpt_codex_stream_aggregate"}}})");
}

TEST(CodexFold, UsageMergeKeepsTheLastFinalCountsAndTheStrongestObservation) {
  using metering::UsageCompleteness;
  struct Step {
    std::uint64_t tokens_in;
    UsageCompleteness completeness;
    std::optional<metering::CacheReadObservation> observation;
    std::uint64_t expect_tokens_in;
    std::optional<metering::CacheReadObservation> expect_observation;
  } steps[] = {
      // Unavailable usage before any counts: only the observation lands.
      {7, UsageCompleteness::unavailable, kAbsent, 0, kAbsent},
      {10, UsageCompleteness::final, kReported, 10, kReported},
      // A later absent never hides a reported reading.
      {11, UsageCompleteness::final, kAbsent, 11, kReported},
      {99, UsageCompleteness::unavailable, std::nullopt, 11, kReported},
      // A pair outside the allowed ones changes nothing.
      {12, UsageCompleteness::partial, kNotAllowed, 12, kReported},
      {13, UsageCompleteness::final, kUnsupported, 13, kUnsupported},
      {14, UsageCompleteness::final, kAbsent, 14, kUnsupported},
  };
  // Trace: final counts (10, 11, 14) replace the held counts, and so do partial ones (12).
  // Unavailable counts (7, 99) are ignored. Reported replaces absent, and a later absent keeps
  // reported. Unsupported from explicit_capability replaces reported and is kept over a later
  // absent.
  CodexStreamAggregate fold;
  for (const Step& step : steps) {
    ASSERT_FALSE(fold.apply(usage_event(step.tokens_in, step.completeness, step.observation)));
    EXPECT_EQ(fold.usage().tokens_in, step.expect_tokens_in) << step.tokens_in;
    EXPECT_EQ(fold.usage().cache_read_observation, step.expect_observation) << step.tokens_in;
  }
  // Attempts comes from the events (2), and completeness is final after the last step.
  EXPECT_EQ(fold.usage().attempts, 2u);
  EXPECT_EQ(fold.usage().completeness, UsageCompleteness::final);

  // Held absent is replaced by a later absent only when nothing is held.
  CodexStreamAggregate absent_first;
  // Final counts arrive with no observation, then unavailable usage with absent. The counts stay
  // at 1, and absent lands because no observation was held.
  ASSERT_FALSE(absent_first.apply(usage_event(1, UsageCompleteness::final, std::nullopt)));
  ASSERT_FALSE(absent_first.apply(usage_event(2, UsageCompleteness::unavailable, kAbsent)));
  EXPECT_EQ(absent_first.usage().cache_read_observation, kAbsent);
  EXPECT_EQ(absent_first.usage().tokens_in, 1u);
}

// A buffered Codex call whose stream carries an untyped error object fails
// with it, after text or not.
TEST(CodexFold, UntypedErrorObjectFailsTheCall) {
  // Alone or after a text delta, the untyped error fails the whole call, and the text received
  // before it is not returned. The failure has code transport_error, the prefixed message, and
  // retryable true.
  constexpr std::string_view kError = R"({"error":{"message":"quota exhausted","type":"server_error"}})";
  const std::string failed = R"({"code":"transport_error","message":"transport error: quota exhausted",)"
                             R"("retryable":true})";
  EXPECT_EQ(fold_text("data: " + std::string(kError) + "\n\n"), failed);
  EXPECT_EQ(fold_text(around_text_and_completion(kError)), failed);
}

TEST(CodexFold, ErrorEventEndsTheFoldWithItsMessage) {
  // An Error event fails the fold at once with kind Transport, whatever its code. Its message is
  // kept as is, with no "transport error: " prefix.
  CodexStreamAggregate fold;
  contract::ProviderErrorV1 error;
  error.code = "upstream";
  error.message = "upstream said no";
  auto failed = fold.apply(ChatStreamEventV1{ChatStreamEventV1::Error{.error = error}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), transport::ProviderErrorKind::Transport);
  EXPECT_EQ(failed->message(), "upstream said no");
}

}  // namespace
}  // namespace korvel::codecs
