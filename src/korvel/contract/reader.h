// Typed readers of the request side of the chat contract.
//
// read_chat_request_json is the one entry from outside: strict JSON, records
// in object or positional array form, unknown keys skipped, repeated record
// keys refused, and every error positioned ("... at line L column C"). The
// other readers are its steps, exposed for the codecs and tests; they follow
// the position rules of record_reader.h (an error raised after a value was
// buffered comes back unpositioned from the text readers, and always from the
// tree readers).
//
// All readers are pure functions of their input and run on the caller's
// thread; results own all their data and outlive the text.
#pragma once

#include <string_view>

#include "korvel/contract/buffered.h"
#include "korvel/contract/records.h"
#include "korvel/json/reader.h"

namespace korvel::contract {

// Reads one ChatRequestV1 from the whole of `text` (UTF-8), applying every
// default; the first fault ends the read and nothing of it is kept.
json::ReadResult<ChatRequestV1> read_chat_request_json(std::string_view text);

// Steps at a text cursor.
json::ReadResult<RequestMetadataV1> read_request_metadata(json::TextReader& in);
json::ReadResult<ThinkingV1> read_thinking(json::TextReader& in);
json::ReadResult<ToolDefinitionV1> read_tool_definition(json::TextReader& in);
json::ReadResult<ChatMessageV1> read_chat_message(json::TextReader& in);
json::ReadResult<ToolChoiceV1> read_tool_choice(json::TextReader& in);

// Steps over buffered trees (inside a message).
json::ReadResult<MessageContent> read_message_content(const Node& node);
json::ReadResult<ToolCallV1> read_tool_call(const Node& node);
json::ReadResult<ContentPart> read_content_part(const Node& node);

}  // namespace korvel::contract
