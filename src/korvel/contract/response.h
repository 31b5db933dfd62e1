// The response side of the chat contract: ChatResponseV1, the document a
// buffered call returns, its AssistantOutputV1 and FinishReasonV1, with their
// compact JSON writers. There is no reader.
//
// Plain value types owning their strings, lists and maps. Writers are pure
// functions of the record and the caller's buffer; any thread may write any
// number of documents at once.
// Every field has a default initializer, so designated initializers may name
// only the fields they set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/contract/records.h"
#include "korvel/json/document.h"
#include "korvel/json/value.h"
#include "korvel/json/writer.h"
#include "korvel/metering/usage_v2.h"

namespace korvel::contract {

enum class FinishReasonV1 : std::uint8_t {
  Stop,           // "stop"
  Length,         // "length"
  ToolCalls,      // "tool_calls"
  ContentFilter,  // "content_filter"
  FunctionCall,   // "function_call"
  Unknown,        // "unknown"
};

// The reason's snake_case string.
std::string_view finish_reason_name(FinishReasonV1 reason) noexcept;

struct AssistantOutputV1 {
  std::optional<MessageContent> content{};  // a present empty list is written `[]`
  std::vector<ToolCallV1> tool_calls{};     // written only when not empty
  std::optional<std::string> refusal{};

  friend bool operator==(const AssistantOutputV1&, const AssistantOutputV1&) = default;
};

struct ChatResponseV1 {
  std::string schema_version = "1";
  std::optional<std::string> id{};  // the provider's response id
  std::string model{};
  AssistantOutputV1 output{};
  std::optional<FinishReasonV1> finish_reason{};
  metering::UsageV2 usage{};
  json::Object extensions{};  // written only when not empty

  friend bool operator==(const ChatResponseV1&, const ChatResponseV1&) = default;
};

// Appends the reason as a JSON string.
void write_finish_reason_json(std::string& out, FinishReasonV1 reason);
// Appends the output object; `{}` when it has no content, no tool call and
// no refusal.
void write_assistant_output_json(std::string& out, const AssistantOutputV1& output);
// A provider's body kept in its parsed document instead of being copied into
// a response's extensions (copying it into a generic tree only to write the
// tree out would double the work). Without a body it is nothing.
struct NativeBody {
  std::string_view key;
  json::Element body;
};

// Appends the response: schema_version, id?, model, output, finish_reason?,
// usage, extensions? (keys ascending). Absent fields have no key.
void write_chat_response_json(std::string& out, const ChatResponseV1& response);
// The same with a `native` body among the extensions: written from its
// document under extensions[key], byte for byte as a copy of it set there
// would be (in place of a member of that key).
void write_chat_response_with_body_json(std::string& out, const ChatResponseV1& response, NativeBody native);
// As write_chat_response_with_body_json, as a new document.
std::string chat_response_json(const ChatResponseV1& response, NativeBody native = {});

void write_entry_finish_reason(json::ObjectWriter& obj, std::string_view key, FinishReasonV1 reason);
// Writes null for an absent reason.
void write_entry_opt_finish_reason(json::ObjectWriter& obj, std::string_view key,
                                   const std::optional<FinishReasonV1>& reason);
void write_entry_assistant_output(json::ObjectWriter& obj, std::string_view key, const AssistantOutputV1& output);

}  // namespace korvel::contract
