#include "korvel/contract/response.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace korvel::contract {
namespace {

// The usage block with every optional field absent, zero counts, one attempt.
constexpr std::string_view kZeroUsage =
    R"({"tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
    R"("completeness":"unavailable","basis":"provider_reported","attempts":1})";

ToolCallV1 call(std::string id, std::string name, std::string arguments) {
  return ToolCallV1{std::move(id), std::move(name), std::move(arguments), json::Object{}};
}

std::string response_json(const ChatResponseV1& response) {
  std::string out = json::new_document_buffer();
  write_chat_response_json(out, response);
  return out;
}

std::string output_json(const AssistantOutputV1& output) {
  std::string out;
  write_assistant_output_json(out, output);
  return out;
}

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

TEST(FinishReason, OptionalEntryWritesNullWhenAbsent) {
  std::string out;
  json::ObjectWriter obj(out);
  write_entry_opt_finish_reason(obj, "a", FinishReasonV1::Length);
  write_entry_opt_finish_reason(obj, "b", std::nullopt);
  write_entry_finish_reason(obj, "c", FinishReasonV1::ContentFilter);
  obj.close();
  EXPECT_EQ(out, R"({"a":"length","b":null,"c":"content_filter"})");
}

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

TEST(WriteChatResponse, WithoutOptionalPartsHasFourKeys) {
  const ChatResponseV1 response{.model = "gpt-x"};
  EXPECT_EQ(response_json(response),
            R"({"schema_version":"1","model":"gpt-x","output":{},"usage":)" + std::string(kZeroUsage) + "}");
}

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

TEST(WriteChatResponse, AppendsToWhatTheBufferHolds) {
  std::string out = "x";
  write_chat_response_json(out, {.model = "m"});
  EXPECT_EQ(out, R"(x{"schema_version":"1","model":"m","output":{},"usage":)" + std::string(kZeroUsage) + "}");
}

}  // namespace
}  // namespace korvel::contract
