// The Cohere v2 chat codec: request encoder, buffered response decoder and
// the stream decoder.
//
// cohere.cpp holds the encoder and the buffered decoder, cohere_stream.cpp the
// stream, in the layout every family shares (family_backend.h).
//
// The encoder, the buffered decoder and the payload step are pure functions
// of their arguments (the step of the state it is given): any thread may call
// them at once. Decoders read native JSON through document elements; a native
// value kept in a response is an owning copy whose objects keep their keys in
// ascending byte order, so it is written that way. A stream decoder belongs
// to one stream and is pulled by one task at a time; it holds no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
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
#include "korvel/transport/provider_error.h"
#include "korvel/transport/provider_interfaces.h"

namespace korvel::codecs {

// The key of this family's entry in request and response extensions.
inline constexpr std::string_view kCohereExtensionKey = "cohere";

// --- request -------------------------------------------------------------

// The native body: validates the request (InvalidRequest with the
// validator's bare message), starts from a copy of extensions["cohere"]
// when that is an object, then sets "model", "messages" and, when present in
// the request, "tools", "tool_choice", "temperature", "max_tokens",
// "stop_sequences", "seed" and "response_format" over it. Never writes
// "stream" (the endpoint does). Refuses function-role messages and audio or
// file parts (InvalidRequest).
transport::ProviderResult<json::Value> encode_cohere_request(const contract::ChatRequestV1& request);

// One message object per message, in order; the first refusal ends it.
transport::ProviderResult<json::Array> encode_cohere_messages(std::span<const contract::ChatMessageV1> messages);

// --- buffered response ---------------------------------------------------

// Decodes a 2xx body (copied whole under extensions["cohere"], the only
// extension; nothing of the response refers to the body's document). Content is join_cohere_text of "/message/content"
// (absent when empty); tool calls are read with read_cohere_tool_call; the
// model is always the request model. Fails (Transport) only when the body
// has no "message" member. attempts and outcome of the usage block are left
// for the call body.
// With `keep_native` false the native body is not copied into the response.
transport::ProviderResult<contract::ChatResponseV1> decode_cohere_response(json::Element body,
                                                                           const metering::ParsedUsage& usage,
                                                                           std::string_view request_model,
                                                                           bool keep_native = true);

// A native tool call whose "id", "/function/name" and "/function/arguments"
// are all strings; nullopt otherwise.
std::optional<contract::ToolCallV1> read_cohere_tool_call(json::Element call);

// The "text" strings of the array's object elements, concatenated without a
// separator; every other element is skipped. "" for a missing element or a
// non-array.
std::string join_cohere_text(json::Element content);

// "COMPLETE" and "STOP_SEQUENCE" stop, "MAX_TOKENS" length, "TOOL_CALL"
// tool_calls, any other text unknown (exact).
contract::FinishReasonV1 map_cohere_finish_reason(std::string_view reason) noexcept;

// --- stream --------------------------------------------------------------

// What the stream decoder keeps between payloads besides its frame.
struct CohereStreamState {
  bool response_start_sent = false;
  std::set<std::uint32_t> open_tool_calls;  // started, not yet ended
};

// Turns one "data:" payload into events appended to `out`, dispatched on its
// "type": message-start (response_start, once, always the request model),
// content-delta, tool-call-start/-delta/-end and message-end (finish). A
// payload whose "type" is "error", or an untyped error object
// (is_untyped_error_payload), appends nothing and returns the Transport
// error the stream must end with; any other type appends nothing. Usage is
// not read from the payloads: the frame sends it from the snapshot, and
// `attempt` is not read.
std::optional<transport::ProviderError> decode_cohere_stream_payload(CohereStreamState& state, json::Element payload,
                                                                     std::uint32_t attempt,
                                                                     std::string_view request_model,
                                                                     std::vector<contract::ChatStreamEventV1>& out);

// The Cohere stream decoder over the observed byte stream of one call: one
// final usage event from the transport's snapshot, no running usage, nothing
// synthesised at the end. Reads nothing until pulled.
transport::EventStream new_cohere_stream_decoder(transport::ByteStream bytes, std::string request_model);

// The codec of Cohere v2 chat in the shared call sequence (family_backend.h).
extern const FamilyCodec kCohereCodec;

}  // namespace korvel::codecs
