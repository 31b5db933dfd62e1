// The OpenAI Responses codec, shared by the plain Responses API and its
// ChatGPT Codex flavour: request encoder (with the Codex rewrites), buffered
// response decoder with the finish and status rules the stream shares, and
// the stream decoder.
//
// responses.cpp holds the encoder and the buffered decoder,
// responses_stream.cpp the stream, in the layout every family shares
// (family_backend.h).
//
// The encoder, the buffered decoder and the payload step are pure functions
// of their arguments (the step of the state it is given): any thread may call
// them at once. Decoders read native JSON through document elements; a native
// value kept in a response is an owning copy whose objects keep their keys in
// ascending byte order, so it is written that way. A stream decoder belongs
// to one stream and is pulled by one task at a time; it holds no lock.
#pragma once

#include <cstdint>
#include <map>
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
#include "korvel/metering/usage_v2.h"
#include "korvel/transport/provider_error.h"
#include "korvel/transport/provider_interfaces.h"

namespace korvel::codecs {

// The key of this family's entry in request and response extensions.
inline constexpr std::string_view kResponsesExtensionKey = "openai_responses";
// Codex: the "include" sent when the caller's extension names none.
inline constexpr std::string_view kCodexDefaultInclude = "reasoning.encrypted_content";

// --- request -------------------------------------------------------------

// The native body. Checks in order: validation (InvalidRequest with the
// validator's message), stop, seed, then the messages in order (function
// role, refused parts), then in Codex mode the instructions. Starts from a
// copy of extensions["openai_responses"] when that is an object; its
// "input_items" array is appended after the message items and the key is
// removed. Codex mode: developer and system texts become "instructions"
// (an extension text that is not blank wins), "store" false, "stream" true,
// no "temperature" or "max_output_tokens", "include" defaulted.
transport::ProviderResult<json::Value> encode_responses_request(const contract::ChatRequestV1& request, bool codex);

// One {"type":"message","role","content":[...]} item; `output_side` for
// assistant content (output_text items, text only). The first refused part
// is the result.
transport::ProviderResult<json::Value> responses_message_item(std::string_view role,
                                                              const contract::MessageContent& content,
                                                              bool output_side);
// One content item of a message item, or the part's refusal.
transport::ProviderResult<json::Value> responses_history_items(const contract::ContentPart& part, bool output_side);
// "none" | "auto" | "required" | {"type":"function","name"}.
json::Value responses_tool_choice(const contract::ToolChoiceV1& choice);
// The value under "text"."format": a json_schema format reshaped to
// {"type","name","schema","strict"} (missing strict false), anything else
// copied.
json::Value responses_text_format(const json::Value& response_format);
// The joined developer and system texts ("\n\n" between messages, parts run
// together), untrimmed; nullopt when blank. Refuses a part that is not text.
transport::ProviderResult<std::optional<std::string>> responses_codex_instructions(
    std::span<const contract::ChatMessageV1> messages);

// Appends one {"type":"function_call","call_id","name","arguments"} item per
// call, in order; the calls' extensions are not sent.
void encode_responses_function_call_items(std::span<const contract::ToolCallV1> calls, json::Array& out);
// Appends one {"type":"function","name","description"|null,"parameters",
// "strict"|null} entry per definition, in order.
void encode_responses_tool_definitions(std::span<const contract::ToolDefinitionV1> tools, json::Array& out);

// --- buffered response ---------------------------------------------------

// Decodes a 2xx body (read only: an owning copy of it ends up whole under
// extensions["openai_responses"], and one of each function_call item under
// that call's extensions, so the response does not refer to the document).
// `usage` is what the transport's Responses parser read from it. Fails only
// when "output" is not an array: Transport with kResponsesNoOutput (never
// retried). Usage attempts are 0 and the outcome follows "status" (the call
// body sets the attempts).
// With `keep_native` false the native body is not copied into the response.
transport::ProviderResult<contract::ChatResponseV1> decode_responses_response(json::Element body,
                                                                              const metering::ParsedUsage& usage,
                                                                              std::string_view request_model,
                                                                              bool keep_native = true);

// tool_calls when a tool call was seen; else by "status": completed -> stop,
// incomplete -> content_filter / length by "/incomplete_details/reason";
// anything else unknown.
contract::FinishReasonV1 map_responses_finish_reason(json::Element response, bool tool_calls);

// The usage block of a response object: counters, allowed observation,
// reasoning flag and origin durations from `usage`; reasoning_tokens from
// "/usage/output_tokens_details/reasoning_tokens" when an unsigned integer;
// completeness final, attempts 0, outcome by "status" (completed -> success,
// incomplete -> incomplete, failed -> error, else unknown).
metering::UsageV2 responses_status(json::Element response, const metering::ParsedUsage& usage);

// --- stream --------------------------------------------------------------

// One streamed function call whose output item is still open.
struct OpenToolCall {
  std::string arguments;   // received so far
  bool completed = false;  // the upstream's completed arguments were merged
};

// Reconciles the completed arguments of a call with what was streamed:
// returns the part not yet delivered (empty when the call was completed
// already and `completed` equals it). The streamed text must be a byte
// prefix of `completed` (equal to it once completed), else Transport
// kConflictingToolArguments and `call` is left unchanged.
transport::ProviderResult<std::string> merge_tool_arguments(OpenToolCall& call, std::string_view completed);

// What the stream decoder keeps between payloads besides its frame.
struct ResponsesStreamState {
  bool response_start_sent = false;
  bool finish_sent = false;
  std::map<std::uint32_t, OpenToolCall> open_tool_calls;  // by output index
};

// Turns one "data:" payload into events appended to `out`, in stream order.
// `attempt` is the attempt number of the chunk the payload came in. An
// error (an "error" payload, an untyped error object, or tool-argument
// deltas that do not fit the open calls) is returned after the events
// before it; the stream must then end. Nothing refers to `payload` after
// the call: the events and the state own their texts.
std::optional<transport::ProviderError> decode_responses_stream_payload(ResponsesStreamState& state,
                                                                        json::Element payload,
                                                                        std::uint32_t attempt,
                                                                        std::string_view request_model,
                                                                        std::vector<contract::ChatStreamEventV1>& out);

// The Responses stream decoder (both flavours) over the observed byte stream
// of one call: the frame with the Responses payload rule, and a finish
// "unknown" at the end of input when no finish event went out and the
// stream did not end with an error item. Reads nothing until pulled.
transport::EventStream new_responses_stream_decoder(transport::ByteStream bytes, std::string request_model);

// The codec of OpenAI Responses (its provider id is the configured provider name; the encoder is the plain flavour's) in the shared call sequence (family_backend.h).
extern const FamilyCodec kResponsesCodec;

}  // namespace korvel::codecs
