// The Ollama chat codec: request encoder (options merge, format mapping,
// flattened content with images), buffered response decoder, and the NDJSON
// stream decoder.
//
// ollama.cpp holds the encoder and the buffered decoder, ollama_stream.cpp the
// stream, in the layout every family shares (family_backend.h).
//
// The encoder, the buffered decoder and the payload step are pure functions
// of their arguments (the step of the state it is given): any thread may call
// them at once. Decoders read native JSON through document elements; a native
// value kept in a response is an owning copy whose objects keep their keys in
// ascending byte order, so it is written that way. A stream decoder belongs
// to one stream and is pulled by one task at a time; it holds no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/codecs/family_backend.h"
#include "korvel/contract/records.h"
#include "korvel/contract/response.h"
#include "korvel/contract/stream_event.h"
#include "korvel/json/document.h"
#include "korvel/json/value.h"
#include "korvel/metering/usage.h"
#include "korvel/transport/provider_interfaces.h"

namespace korvel::codecs {

// The key of this family's entry in request and response extensions, the
// backend's provider id, and the prefix of tool-call ids made up from their
// position.
inline constexpr std::string_view kOllamaExtensionKey = "ollama";
inline constexpr std::string_view kOllamaProviderId = "ollama";
inline constexpr std::string_view kOllamaCallIdPrefix = "ollama_call_";

// --- request -------------------------------------------------------------

// The native body: validates the request (failing with the validator's bare
// message), starts from a copy of extensions["ollama"] when that is an
// object, then sets "model", "messages", "tools" (when the request has
// tools), "options" (the extension's "options" object merged with
// temperature, num_predict and stop; left out when empty) and "format" (from
// response_format). Never writes "stream" (the endpoint does). Every failure
// is InvalidRequest; messages are encoded in order and the first failure
// wins.
transport::ProviderResult<json::Value> encode_ollama_request(const contract::ChatRequestV1& request);

// One message object: {"role", "content", "images"?, "tool_calls"?}.
// Developer messages go as "system"; names and tool_call_id are not sent; an
// assistant's refusal is appended to its text. Refuses function messages and
// audio/file parts.
transport::ProviderResult<json::Value> encode_ollama_message(const contract::ChatMessageV1& message);

// Flattened content: the text parts (or the plain text) concatenated, and
// the image parts' base64 payloads (the URL after its first ";base64,", or
// the whole URL).
struct OllamaContent {
  std::string text;
  std::vector<std::string> images;
};
transport::ProviderResult<OllamaContent> ollama_content_parts(const contract::MessageContent& content);

// {"content", "images" (only when there are some), "role"}. Cannot fail.
json::Value ollama_message_object(std::string_view role, std::string text, std::vector<std::string> images);

// One {"type":"function","function":{"name","description"|null,"parameters"}}
// per definition, in order; the strict flag is not sent to Ollama.
json::Array encode_ollama_tools(std::span<const contract::ToolDefinitionV1> tools);

// One {"function":{"name","arguments"}} per call, in order, the arguments
// being the JSON value read from the call's arguments text (id, extensions
// and a "type" member are not sent). The first call whose text is not one
// JSON document fails the whole conversion (InvalidRequest "tool call <id>
// arguments are not valid JSON: <reader error>").
transport::ProviderResult<json::Array> encode_ollama_tool_calls(std::span<const contract::ToolCallV1> calls);

// --- buffered response ---------------------------------------------------

// Decodes a 2xx body (an element of a document that lives for the call; a
// copy of it ends up whole under extensions["ollama"]): id from "created_at", content from
// "/message/content", tool calls from "/message/tool_calls", finish reason
// from "done_reason". `usage` is what the transport's Ollama parser read
// from the same body; attempts and outcome are left for the call body.
// Fails with Transport kOllamaNoMessage when "message" is not an object.
// With `keep_native` false the native body is not copied into the response.
transport::ProviderResult<contract::ChatResponseV1> decode_ollama_response(json::Element body,
                                                                           const metering::ParsedUsage& usage,
                                                                           std::string_view request_model,
                                                                           bool keep_native = true);

// One native tool call at `position` of its array: nullopt without a
// "function" object holding a string "name"; the id is the call's "id" when
// a string, else "ollama_call_<position>"; the arguments are the compact JSON
// text of "function"."arguments" ("null" when missing).
std::optional<contract::ToolCallV1> read_ollama_tool_call(json::Element call, std::size_t position);

// "stop" -> stop, "length" -> length, any other text -> unknown (exact).
contract::FinishReasonV1 map_ollama_finish_reason(std::string_view reason) noexcept;

// --- stream --------------------------------------------------------------

// What the stream decoder keeps between lines besides its frame.
struct OllamaStreamState {
  bool response_start_sent = false;
  bool payload_seen = false;  // a line so far was one JSON document
  // The index of the next tool call. Calls are numbered across the whole
  // stream, so calls that arrive on different lines never share an index.
  std::uint32_t next_tool_index = 0;
  // One more than the largest number of a made-up id so far. A call without
  // an id is numbered max(its position in its line's array, this): a
  // one-line stream gets the buffered answer's ids, and no two lines share
  // one. Ids the upstream sent do not move it.
  std::uint64_t next_fallback_id = 0;
};

// Turns one NDJSON line (with its LF) into events appended to `out`. The
// line is read lossily (json::Document::read_answer): a line that is not one
// JSON document gives nothing; the first document gives
// response_start (id "created_at", "model" or the request model); a
// non-empty "/message/content" a text_delta; each readable tool call of
// "/message/tool_calls" a start, one arguments delta and an end under the
// next running index (a call without an id gets "ollama_call_<n>", n as
// next_fallback_id says);
// "done" true a finish from "done_reason" ("stop" when missing). An object
// with a reported_error appends nothing and returns the Transport error the
// stream must end with.
std::optional<transport::ProviderError> decode_ollama_stream_line(OllamaStreamState& state, std::string_view line,
                                                                  std::string_view request_model,
                                                                  std::vector<contract::ChatStreamEventV1>& out);

// The stream decoder of a streamed call over its observed byte stream and
// the request's model (used when the upstream names none); reads nothing
// before its first pull. Handed to wrap_event_stream by the stream body.
transport::EventStream new_ollama_stream_decoder(transport::ByteStream bytes, std::string request_model);

// The codec of Ollama chat in the shared call sequence (family_backend.h).
extern const FamilyCodec kOllamaCodec;

}  // namespace korvel::codecs
