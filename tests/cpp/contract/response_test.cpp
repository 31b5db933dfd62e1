/*
 * Checks the response writers against exact expected text: finish reasons, assistant output, whole
 * chat responses with their usage block, and a provider's native body written straight from its
 * parsed document. Small helpers turn each writer into a call that returns a string. The cases fix
 * key order, which unset optionals are left out and which present-but-empty values are still
 * written. They also check that the writers append to the buffer they are given. The native-body
 * test requires the direct write to match writing a copy of the body under extensions, for table,
 * fixture and recorded bodies.
 */
#include "korvel/contract/response.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"

namespace korvel::contract {
namespace {

// The usage block with every optional field absent, zero counts, one attempt.
constexpr std::string_view kZeroUsage =
    R"({"tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
    R"("completeness":"unavailable","basis":"provider_reported","attempts":1})";

// Builds a tool call with empty extensions, which the writer leaves out of the call's object, as
// the expected texts below show.
ToolCallV1 call(std::string id, std::string name, std::string arguments) {
  return ToolCallV1{std::move(id), std::move(name), std::move(arguments), json::Object{}};
}

std::string response_json(const ChatResponseV1& response) {
  std::string out = json::new_document_buffer();
  write_chat_response_json(out, response);
  return out;
}

// Writes into an empty string, so the result holds only the output object.
std::string output_json(const AssistantOutputV1& output) {
  std::string out;
  write_assistant_output_json(out, output);
  return out;
}

// Each reason is written as its snake_case name in quotes; the same strings appear in the finish
// stream event.
TEST(FinishReason, EveryValueHasItsString) {
  struct Case {
    FinishReasonV1 reason;
    std::string_view json;
  } cases[] = {
      {FinishReasonV1::Stop, R"("stop")"},
      {FinishReasonV1::Length, R"("length")"},
      {FinishReasonV1::ToolCalls, R"("tool_calls")"},
      {FinishReasonV1::ContentFilter, R"("content_filter")"},
      {FinishReasonV1::FunctionCall, R"("function_call")"},
      {FinishReasonV1::Unknown, R"("unknown")"},
  };
  for (const Case& c : cases) {
    std::string out;
    write_finish_reason_json(out, c.reason);
    EXPECT_EQ(out, c.json);
  }
}

// Entries come out in call order. An unset optional reason still writes its key with null, while
// the plain entry writes its value.
TEST(FinishReason, OptionalEntryWritesNullWhenAbsent) {
  std::string out;
  json::ObjectWriter obj(out);
  write_entry_opt_finish_reason(obj, "a", FinishReasonV1::Length);
  write_entry_opt_finish_reason(obj, "b", std::nullopt);
  write_entry_finish_reason(obj, "c", FinishReasonV1::ContentFilter);
  obj.close();
  EXPECT_EQ(out, R"({"a":"length","b":null,"c":"content_filter"})");
}

// Output keys appear only when set, in the order content, tool_calls, refusal. Empty tool_calls
// are left out, but an empty string, an empty refusal and an empty parts list are written because
// they are set.
TEST(WriteAssistantOutput, PresentPartsOnly) {
  using Part = ContentPart;
  struct Case {
    AssistantOutputV1 output;
    std::string_view json;
  } cases[] = {
      {{}, "{}"},
      {{.content = MessageContent{"hi"}}, R"({"content":"hi"})"},
      {{.content = MessageContent{""}}, R"({"content":""})"},
      {{.content = MessageContent{MessageContent::Parts{}}}, R"({"content":[]})"},
      {{.content = MessageContent{MessageContent::Parts{{Part::Text{"t"}}}}},
       R"({"content":[{"type":"text","text":"t"}]})"},
      {{.refusal = "no"}, R"({"refusal":"no"})"},
      {{.refusal = ""}, R"({"refusal":""})"},
      {{.tool_calls = {call("c1", "f", "{}")}},
       R"({"tool_calls":[{"id":"c1","name":"f","arguments":"{}"}]})"},
      {{.content = MessageContent{"a"}, .tool_calls = {call("c1", "f", "{}")}, .refusal = "r"},
       R"({"content":"a","tool_calls":[{"id":"c1","name":"f","arguments":"{}"}],"refusal":"r"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(output_json(c.output), c.json);
}

// With only model set, the response has four keys: schema_version from its default "1", model, an
// empty output object and the zero usage block. id, finish_reason and extensions are left out.
TEST(WriteChatResponse, WithoutOptionalPartsHasFourKeys) {
  const ChatResponseV1 response{.model = "gpt-x"};
  EXPECT_EQ(response_json(response),
            R"({"schema_version":"1","model":"gpt-x","output":{},"usage":)" + std::string(kZeroUsage) + "}");
}

// Top-level order is schema_version, id, model, output, finish_reason, usage, extensions.
// Extensions were set reasoning first, yet anthropic_messages is written first, and inside it id
// precedes z: object keys come out sorted at each depth.
TEST(WriteChatResponse, EveryFieldInDeclarationOrder) {
  ChatResponseV1 response{.id = "resp_1",
                          .model = "claude-x",
                          .output = {.content = MessageContent{"Hello"}},
                          .finish_reason = FinishReasonV1::Stop,
                          .usage = {},
                          .extensions = {}};
  response.usage.tokens_in = 12;
  response.usage.tokens_out = 3;
  response.usage.completeness = metering::UsageCompleteness::final;
  response.extensions.set("reasoning", json::Value("thought"));
  response.extensions.set("anthropic_messages", json::Value(json::Object{{"z", json::Value::from_f64(1.5)}, {"id", "msg"}}));
  EXPECT_EQ(response_json(response),
            R"({"schema_version":"1","id":"resp_1","model":"claude-x","output":{"content":"Hello"},)"
            R"("finish_reason":"stop","usage":{"tokens_in":12,"tokens_out":3,"cache_creation_tokens":0,)"
            R"("cache_read_tokens":0,"completeness":"final","basis":"provider_reported","attempts":1},)"
            R"("extensions":{"anthropic_messages":{"id":"msg","z":1.5},"reasoning":"thought"}})");
}

// An id set to the empty string is written as "id":"", unlike an unset id. An empty model is
// written too, and finish_reason appears only in the case that sets it.
TEST(WriteChatResponse, PresentEmptyIdAndEachOptionalByItsOwnPresence) {
  const std::string usage(kZeroUsage);
  struct Case {
    ChatResponseV1 response;
    std::string json;
  } cases[] = {
      {{.id = "", .model = "m"}, R"({"schema_version":"1","id":"","model":"m","output":{},"usage":)" + usage + "}"},
      {{.model = "m", .finish_reason = FinishReasonV1::ToolCalls},
       R"({"schema_version":"1","model":"m","output":{},"finish_reason":"tool_calls","usage":)" + usage + "}"},
      {{.schema_version = "1", .model = "", .output = {.refusal = "x"}},
       R"({"schema_version":"1","model":"","output":{"refusal":"x"},"usage":)" + usage + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(response_json(c.response), c.json);
}

// The largest uint64 token count is written in full. reasoning_included false and duration_ms 0
// are written because they are set, one after cache_read_tokens and the other after attempts.
TEST(WriteChatResponse, UsageBlockUnderTheUsageKeyAfterFinishReason) {
  ChatResponseV1 response{.model = "m", .finish_reason = FinishReasonV1::Length};
  response.usage.tokens_in = 18446744073709551615ull;
  response.usage.reasoning_included = false;
  response.usage.attempts = 3;
  response.usage.duration_ms = 0;
  EXPECT_EQ(response_json(response),
            R"({"schema_version":"1","model":"m","output":{},"finish_reason":"length",)"
            R"("usage":{"tokens_in":18446744073709551615,"tokens_out":0,"cache_creation_tokens":0,)"
            R"("cache_read_tokens":0,"reasoning_included":false,"completeness":"unavailable",)"
            R"("basis":"provider_reported","attempts":3,"duration_ms":0}})");
}

// A file part writes only the fields it has, here file_id, and a newline in text is escaped. An
// empty arguments string is still written. A tool call's extensions appear only on the call that
// has some.
TEST(WriteChatResponse, OutputWithPartsAndSeveralToolCalls) {
  using Part = ContentPart;
  ToolCallV1 second = call("c2", "g", "{\"a\":[1]}");
  second.extensions.set("k", json::Value("v"));
  const ChatResponseV1 response{
      .model = "m",
      .output = {.content = MessageContent{MessageContent::Parts{{Part::Text{"a\nb"}},
                                                                 {Part::File{"f", std::nullopt, std::nullopt}}}},
                 .tool_calls = {call("c1", "f", ""), second}}};
  EXPECT_EQ(response_json(response),
            R"({"schema_version":"1","model":"m","output":{"content":[{"type":"text","text":"a\nb"},)"
            R"({"type":"file","file_id":"f"}],"tool_calls":[{"id":"c1","name":"f","arguments":""},)"
            R"({"id":"c2","name":"g","arguments":"{\"a\":[1]}","extensions":{"k":"v"}}]},"usage":)" +
                std::string(kZeroUsage) + "}");
}

// The writer appends, so the "x" already in the buffer stays in front of the response.
TEST(WriteChatResponse, AppendsToWhatTheBufferHolds) {
  std::string out = "x";
  write_chat_response_json(out, {.model = "m"});
  EXPECT_EQ(out, R"(x{"schema_version":"1","model":"m","output":{},"usage":)" + std::string(kZeroUsage) + "}");
}

// --- the native body written from its document ---------------------------

// Bodies that take the generic writer's every rule: escapes in keys and
// strings, a lone surrogate and bytes that are not UTF-8 (an answer reads
// them as U+FFFD), every number class and float form, repeated keys at
// several depths, objects past the small-object sort, key order by bytes,
// nesting, and roots that are not objects.
const std::string_view kTrickyBodies[] = {
    R"({"id":"x","choices":[{"message":{"content":"hi"}}]})",
    R"({"b":1,"a":2,"a":3,"c":{"y":[1,{"k":"v","k":"w"}],"x":null,"y":true}})",
    R"({"s":"q\"b\\s\/n\n\r\t\b\f\u0001\u001f\u007f\u00e9\u2028\ud83d\ude00","\u00e9":1,"e":2,"":3,"\n":4})",
    R"({"lone":"\ud800 and \udfff","pair":"\ud83d\ude00"})",
    "{\"bad\":\"\xff\xfe\xc3\",\"\xe9\":\"ok\"}",
    R"({"n":[0,-0,-0.0,0.0,1,-1,1.0,1e2,1E-7,0.1,2.5e-8,1e16,1e15,123456.789,18446744073709551615,)"
    R"(18446744073709551616,-9223372036854775808,-9223372036854775809,1.7976931348623157e308,5e-324]})",
    R"({"p":{"q":{"r":{"s":{"t":[[[[{}]]],[],{}]}}}}})",
    R"({"t":1,"s":1,"r":1,"q":1,"p":1,"o":1,"n":1,"m":1,"l":1,"k":1,"j":1,"i":1,"h":1,"g":1,"f":1,"e":1,"d":1,)"
    R"("c":1,"b":1,"a":1,"t":2,"a":{"z":0,"y":0,"x":0,"w":0,"v":0,"u":0,"t":0,"s":0,"r":0,"q":0,"p":0,"o":0,)"
    R"("n":0,"m":0,"l":0,"k":0,"j":0,"i":0,"h":0,"z":1}})",
    R"({"ab":1,"a":2,"a\u0000":3,"b":4,"B":5,"\u00ff":6,"~":7})",
    R"( [ 1 , "two" , { "three" : 3 } ] )",
    R"("just a string")",
    R"(42)",
    R"(null)",
    R"({})",
};

// Reads the file's raw bytes in binary mode, so non-UTF-8 content and line endings reach the test
// unchanged.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every JSON body under `dir` and each line of its JSON-lines files.
void add_bodies(const std::filesystem::path& dir, std::vector<std::string>& out) {
  // The error_code overload turns a missing directory into an empty walk instead of an exception.
  std::error_code missing;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, missing)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".json")) {
      out.push_back(file_bytes(entry.path()));
    } else if (name.ends_with(".jsonl")) {
      std::istringstream lines(file_bytes(entry.path()));
      // getline splits on newline only; blank lines are kept here and later skipped when they fail
      // to parse.
      for (std::string line; std::getline(lines, line);) out.push_back(line);
    }
  }
}

// The recorded provider bodies (KORVEL_RECORDED_FIXTURES overrides where
// they are looked for).
std::filesystem::path recorded_fixtures() {
  // The environment variable, when set, replaces the default location.
  const char* dir = std::getenv("KORVEL_RECORDED_FIXTURES");
  return dir != nullptr ? dir : "/work/shared/fixtures/providers";
}

// Written from the document, the body reads byte for byte as the copy set
// under extensions does: alone, among keys before and after its own, and in
// place of a member of its key.
TEST(WriteChatResponse, NativeBodyFromItsDocumentAsItsCopyUnderExtensions) {
  // Bodies come from the fixed table, then the repository fixtures, then the recorded set. ours
  // marks where the recorded ones start, so an absent recorded set prints a note instead of
  // failing.
  std::vector<std::string> bodies(std::begin(kTrickyBodies), std::end(kTrickyBodies));
  add_bodies(korvel::test::fixture_path(""), bodies);
  const std::size_t ours = bodies.size();
  add_bodies(recorded_fixtures(), bodies);
  if (bodies.size() == ours) std::printf("recorded provider bodies absent; only our own are compared\n");

  // The second extension set puts one key before openai and one after it in sorted order, plus an
  // openai entry that the native body must replace.
  json::Object others;
  others.set("anthropic", json::Value("before"));
  others.set("openai", json::Value("replaced"));
  others.set("openai_responses", json::Value(json::Object{{"after", json::Value::from_u64(1)}}));
  const json::Object extension_sets[] = {{}, others};

  std::size_t compared = 0;
  for (const std::string& body : bodies) {
    // adopt_answer parses the body, and a failed parse skips it, so only bodies that parse are
    // compared.
    auto doc = json::Document::adopt_answer(body);
    if (!doc.ok()) continue;  // an error body that is not JSON, or a blank line
    for (const json::Object& extensions : extension_sets) {
      ChatResponseV1 response{.id = "r", .model = "m", .output = {.content = MessageContent{"c"}}};
      response.extensions = extensions;
      // The expected text comes from a copy with the body converted to a value and set under
      // openai, replacing any openai entry already there.
      ChatResponseV1 copied = response;
      copied.extensions.set("openai", doc->root().to_value());
      std::string expected;
      write_chat_response_json(expected, copied);

      // Starting from "prefix" checks that the direct writer appends. chat_response_json must then
      // give the same text without the prefix.
      std::string written = "prefix";
      write_chat_response_with_body_json(written, response, NativeBody{"openai", doc->root()});
      EXPECT_EQ(written, "prefix" + expected) << body;
      EXPECT_EQ(chat_response_json(response, NativeBody{"openai", doc->root()}), expected) << body;
      ++compared;
    }
  }
  // Each parsed body counts once per extension set, so the bound is two comparisons per table
  // body.
  EXPECT_GE(compared, 2 * std::size(kTrickyBodies));
}

// With no native body, or with a default json::Element as the body, chat_response_json writes the
// same text as the plain writer, with or without other extensions present.
TEST(WriteChatResponse, WithoutANativeBodyAsBefore) {
  ChatResponseV1 response{.model = "m"};
  EXPECT_EQ(chat_response_json(response), response_json(response));
  response.extensions.set("k", json::Value(true));
  EXPECT_EQ(chat_response_json(response), response_json(response));
  EXPECT_EQ(chat_response_json(response, NativeBody{"openai", json::Element()}), response_json(response));
}

}  // namespace
}  // namespace korvel::contract
