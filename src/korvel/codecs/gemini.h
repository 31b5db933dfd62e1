// The Gemini generateContent codec: request encoder, buffered response
// decoder, and the stream decoder with running usage and the finish held to
// the end.
//
// gemini.cpp holds the encoder and the buffered decoder, gemini_stream.cpp the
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
#include <string>
#include <string_view>
#include <vector>

#include "korvel/codecs/codec_support.h"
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
inline constexpr std::string_view kGeminiExtensionKey = "gemini";
// Prefix of the id given to a function call that arrives without one.
inline constexpr std::string_view kGeminiCallIdPrefix = "gemini_call_";

// --- request -------------------------------------------------------------

// The native body: validates the request (InvalidRequest with the
// validator's bare message), starts from a copy of extensions["gemini"]
// when that is an object, then sets "contents", "systemInstruction",
// "tools", "toolConfig" and merges the request's sampling fields and
// thinking into the extension's "generationConfig" (dropped when empty).
// Refuses (InvalidRequest, first failing message decides): image data URLs
// without ";base64,", files without file_id, tool-call arguments that are
// not one JSON value, tool results naming no tool call of the request, and
// function-role messages.
transport::ProviderResult<json::Value> encode_gemini_request(const contract::ChatRequestV1& request);

// One part object per content part ({"text"} for plain text, also empty);
// stops at the first refusal.
transport::ProviderResult<json::Array> gemini_message_parts(const contract::MessageContent& content);
transport::ProviderResult<json::Value> encode_gemini_content_parts(const contract::ContentPart& part);

// --- buffered response ---------------------------------------------------

// Decodes a 2xx body (read only: an owning copy of it ends up whole under
// extensions["gemini"], so the response does not refer to the document).
// Only the first candidate is read: its text parts make the content, its
// thought parts the extensions["reasoning"] text, its functionCall parts the
// tool calls. `usage` is what the transport's Gemini parser read from the
// same body. Fails (Transport) when there is no first candidate or its
// "/content/parts" is not an array. attempts and outcome of the usage block
// are left for the call body.
// With `keep_native` false the native body is not copied into the response.
transport::ProviderResult<contract::ChatResponseV1> decode_gemini_response(json::Element body,
                                                                           const metering::ParsedUsage& usage,
                                                                           std::string_view request_model,
                                                                           bool keep_native = true);

// "STOP" stop, "MAX_TOKENS" length, "SAFETY", "BLOCKLIST", "RECITATION",
// "PROHIBITED_CONTENT" content_filter, any other text unknown (exact).
contract::FinishReasonV1 map_gemini_finish_reason(std::string_view reason) noexcept;

// Whether a part is marked "thought": true (its text is reasoning).
bool is_gemini_thought(json::Element part);

// A "functionCall" member as a tool call: "id" when a string, else
// kGeminiCallIdPrefix + `fallback_index`; "name" when a string, else "";
// "args" as compact JSON ("null" when missing).
contract::ToolCallV1 read_gemini_function_call(json::Element function_call, std::uint64_t fallback_index);

// --- stream --------------------------------------------------------------

// What the stream decoder keeps between payloads besides its frame.
struct GeminiStreamState {
  // Which candidate of each payload the events come from: the first for a
  // request of one answer, candidate 0 for a request of several (see
  // asks_several_gemini_candidates). The usage counts every candidate.
  StreamChoice choice = StreamChoice::first;
  bool response_start_sent = false;
  // The mapped finish reason of the last payload that carried one; sent as
  // the last event of the stream.
  std::optional<contract::FinishReasonV1> pending_finish;
  // The index the next function call may take at the least: function calls
  // are numbered across the whole stream, so two calls that each arrive as
  // the only part of their payload do not share index 0 (nor, without an
  // "id", the fallback id).
  std::uint64_t next_call_index = 0;
};

// Turns one "data:" payload into events appended to `out`. A payload with a
// reported_error and no "candidates" is an upstream failure reported
// in-band: nothing is appended and the returned Transport error is the error
// item (upstream_stream_error, "Gemini stream error" by default); nullopt
// otherwise. Nothing refers to `payload` after the call: the events own
// their texts. `attempt` is not read: usage comes from the transport's
// snapshots.
std::optional<transport::ProviderError> decode_gemini_stream_payload(GeminiStreamState& state, json::Element payload,
                                                                     std::uint32_t attempt,
                                                                     std::string_view request_model,
                                                                     std::vector<contract::ChatStreamEventV1>& out);

// The Gemini stream decoder over the observed byte stream of one call; the
// request model names the response where the first payload does not. Inside
// the shared DecoderFrame it sends a partial usage event after each chunk whose
// running usage differs from the last one sent (when the chunk carries no
// final snapshot), and holds the finish back until the very end of the
// stream (none after an error item). An error object that arrives as bare
// JSON lines without "data:" (as when the upstream fails mid-way) ends the
// stream with an error item, as an error payload does; other bare lines are
// skipped. A body that is not empty but held no "data:" payload ends as the
// frame says, with no finish. Reads nothing until pulled.
transport::EventStream new_gemini_stream_decoder(transport::ByteStream bytes, std::string request_model);
// The same for a request of several answers: the events are candidate 0's
// (the first candidate whose "index", often left out, reads 0) and no other's.
transport::EventStream new_gemini_candidate_zero_stream_decoder(transport::ByteStream bytes,
                                                                std::string request_model);

// Whether `request` asks for several answers:
// extensions["gemini"]["generationConfig"]["candidateCount"] is a number
// above 1. Its stream gives candidate 0's, and a buffered call the body's
// first candidate.
bool asks_several_gemini_candidates(const contract::ChatRequestV1& request);

// The codec of Gemini generateContent in the shared call sequence (family_backend.h).
extern const FamilyCodec kGeminiCodec;

}  // namespace korvel::codecs
