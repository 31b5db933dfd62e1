/*
 * Checks the stream event writer against exact text. Each event becomes one JSON object whose
 * first key, "event", holds the variant's tag, followed by that variant's fields in a fixed order,
 * and stream_event_tag returns the same tag. The writer appends to the buffer it is given.
 */
#include "korvel/contract/stream_event.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace korvel::contract {
namespace {

using Event = ChatStreamEventV1;

std::string event_json(const ChatStreamEventV1& event) {
  std::string out = json::new_document_buffer();
  write_stream_event_json(out, event);
  return out;
}

// An unset ResponseStart id is written as null rather than left out. Tool call indexes reach the
// uint32 maximum. A usage event embeds the same usage block as a response, with reasoning_tokens
// only when set. An error writes http_status and details only when they are set.
TEST(WriteStreamEvent, EveryVariantTagFirstFieldsInOrder) {
  ProviderErrorV1 error{.code = "rate_limited", .message = "slow down", .retryable = true, .http_status = 429};
  error.details.set("retry_after", json::Value::from_u64(2));
  metering::UsageV2 partial;
  partial.tokens_in = 5;
  partial.tokens_out = 7;
  partial.reasoning_tokens = 0;
  partial.completeness = metering::UsageCompleteness::partial;
  partial.basis = metering::UsageBasis::estimated;
  partial.attempts = 2;
  struct Case {
    ChatStreamEventV1 event;
    std::string_view tag;
    std::string_view json;
  } cases[] = {
      {{Event::ResponseStart{std::nullopt, "m"}}, "response_start", R"({"event":"response_start","id":null,"model":"m"})"},
      {{Event::ResponseStart{"r1", "m"}}, "response_start", R"({"event":"response_start","id":"r1","model":"m"})"},
      {{Event::ResponseStart{"", ""}}, "response_start", R"({"event":"response_start","id":"","model":""})"},
      {{Event::TextDelta{"Hel\"lo\n"}}, "text_delta", R"({"event":"text_delta","delta":"Hel\"lo\n"})"},
      {{Event::TextDelta{""}}, "text_delta", R"({"event":"text_delta","delta":""})"},
      {{Event::ReasoningDelta{"hmm"}}, "reasoning_delta", R"({"event":"reasoning_delta","delta":"hmm"})"},
      {{Event::RefusalDelta{"no"}}, "refusal_delta", R"({"event":"refusal_delta","delta":"no"})"},
      {{Event::ToolCallStart{0, "call_1", "lookup"}}, "tool_call_start",
       R"({"event":"tool_call_start","index":0,"id":"call_1","name":"lookup"})"},
      {{Event::ToolCallArgumentsDelta{std::numeric_limits<std::uint32_t>::max(), "{\"q\":"}},
       "tool_call_arguments_delta", R"({"event":"tool_call_arguments_delta","index":4294967295,"delta":"{\"q\":"})"},
      {{Event::ToolCallEnd{2}}, "tool_call_end", R"({"event":"tool_call_end","index":2})"},
      {{Event::Usage{}}, "usage",
       R"({"event":"usage","usage":{"tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
       R"("completeness":"unavailable","basis":"provider_reported","attempts":1}})"},
      {{Event::Usage{partial}},
       "usage",
       R"({"event":"usage","usage":{"tokens_in":5,"tokens_out":7,"cache_creation_tokens":0,"cache_read_tokens":0,)"
       R"("reasoning_tokens":0,"completeness":"partial","basis":"estimated","attempts":2}})"},
      {{Event::Finish{FinishReasonV1::ContentFilter}}, "finish", R"({"event":"finish","reason":"content_filter"})"},
      {{Event::Finish{FinishReasonV1::Stop}}, "finish", R"({"event":"finish","reason":"stop"})"},
      {{Event::Error{{.code = "timeout", .message = "t", .retryable = true}}}, "error",
       R"({"event":"error","error":{"code":"timeout","message":"t","retryable":true}})"},
      {{Event::Error{error}}, "error",
       R"({"event":"error","error":{"code":"rate_limited","message":"slow down","retryable":true,)"
       R"("http_status":429,"details":{"retry_after":2}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_event_tag(c.event), c.tag);
    EXPECT_EQ(event_json(c.event), c.json);
  }
}

// The "x" already in the buffer is kept in front of the event.
TEST(WriteStreamEvent, AppendsToWhatTheBufferHolds) {
  std::string out = "x";
  write_stream_event_json(out, {Event::ToolCallEnd{1}});
  EXPECT_EQ(out, R"(x{"event":"tool_call_end","index":1})");
}

// A default event is a ResponseStart with a null id and an empty model; setting only the model
// still leaves the id null.
TEST(WriteStreamEvent, DefaultEventIsResponseStartWithNullId) {
  EXPECT_EQ(event_json({}), R"({"event":"response_start","id":null,"model":""})");
  EXPECT_EQ(event_json({.value = Event::ResponseStart{.model = "m"}}),
            R"({"event":"response_start","id":null,"model":"m"})");
}

// Every finish reason is written under "reason", using the same string the response writer uses
// for it.
TEST(WriteStreamEvent, FinishCarriesEveryReason) {
  struct Case {
    FinishReasonV1 reason;
    std::string_view json;
  } cases[] = {
      {FinishReasonV1::Stop, R"({"event":"finish","reason":"stop"})"},
      {FinishReasonV1::Length, R"({"event":"finish","reason":"length"})"},
      {FinishReasonV1::ToolCalls, R"({"event":"finish","reason":"tool_calls"})"},
      {FinishReasonV1::ContentFilter, R"({"event":"finish","reason":"content_filter"})"},
      {FinishReasonV1::FunctionCall, R"({"event":"finish","reason":"function_call"})"},
      {FinishReasonV1::Unknown, R"({"event":"finish","reason":"unknown"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_json({Event::Finish{c.reason}}), c.json);
}

}  // namespace
}  // namespace korvel::contract
