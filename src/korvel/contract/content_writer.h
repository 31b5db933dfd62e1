// Compact JSON writers and generic-value forms of the request-side records
// that a response also carries: content parts, message content and tool calls.
//
// Pure functions of their input and the caller's buffer; they cannot fail
// for any value the records can hold, and any thread may call them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/contract/records.h"
#include "korvel/json/value.h"
#include "korvel/json/writer.h"

namespace korvel::contract {

// One flat object, "type" first, then the variant's present fields in
// declaration order; absent optional fields are left out.
void write_content_part_json(std::string& out, const ContentPart& part);
// A JSON array of part objects in list order (`[]` when empty).
void write_content_parts(std::string& out, std::span<const ContentPart> parts);
// {"id","name","arguments"} and "extensions" (keys ascending) only when not
// empty; `arguments` stays an escaped string, never embedded JSON.
void write_tool_call_json(std::string& out, const ToolCallV1& call);

// Message content as a bare JSON string or an array of part objects; null
// when absent (record writers skip an absent content before calling this).
void write_entry_message_content(json::ObjectWriter& obj, std::string_view key,
                                 const std::optional<MessageContent>& content);
// An array of tool-call objects in list order.
void write_entry_tool_calls(json::ObjectWriter& obj, std::string_view key, std::span<const ToolCallV1> calls);

// The part as a generic object: "type" plus one string member per present
// field, so written with keys ascending ({"text":...,"type":"text"}).
json::Value content_part_to_value(const ContentPart& part);

}  // namespace korvel::contract
