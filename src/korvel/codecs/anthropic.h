// The Anthropic Messages codec: request encoder with its prompt-cache hints,
// buffered response decoder, and the stream decoder with running usage.
//
// anthropic.cpp holds the encoder and the buffered decoder,
// anthropic_stream.cpp the stream, in the layout every family shares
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
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// The key of this family's entry in request and response extensions, and
// the backend's provider id.
inline constexpr std::string_view kAnthropicExtensionKey = "anthropic";
inline constexpr std::string_view kAnthropicProviderId = "anthropic";

// --- request -------------------------------------------------------------

// The native body: validates the request (failing with the validator's bare
// message), starts from a copy of extensions["anthropic"] when that is an
// object and sets the typed keys over it. System and developer messages
// become "system" text blocks, tool messages user "tool_result" messages;
// "cache_control" hints are taken from the extension's "system" array by
// position and its "tools" array by name. max_output_tokens is required.
// Never writes "stream" (the endpoint does). Every failure is InvalidRequest.
transport::ProviderResult<json::Value> encode_anthropic_request(const contract::ChatRequestV1& request);

// The content blocks of one user, assistant or tool content: a plain text is
// one text block (even when empty); parts go through
// encode_anthropic_content_parts.
transport::ProviderResult<json::Array> anthropic_content_blocks(const contract::MessageContent& content);

// One block per part, in order: text blocks, url-source image blocks, and
// base64-source image blocks for URLs starting exactly "data:". Audio and
// file parts, and data URLs without ";base64,", are refused; the first
// refusal ends the conversion. `detail` is not sent.
transport::ProviderResult<json::Array> encode_anthropic_content_parts(std::span<const contract::ContentPart> parts);

// The texts of a system or developer message's parts, in order, borrowed
// from `parts`; any part that is not text refuses the whole message.
transport::ProviderResult<std::vector<std::string_view>> anthropic_system_text(
    std::span<const contract::ContentPart> parts);

// {"description"|null, "input_schema", "name"} per definition; `strict` is
// not sent. Cannot fail.
json::Array encode_anthropic_tools(std::span<const contract::ToolDefinitionV1> tools);

// --- buffered response ---------------------------------------------------

// Decodes a 2xx body (an element of a document that lives for the call; a
// copy of it ends up whole under extensions["anthropic"]). Text and thinking blocks are concatenated in
// block order (thinking under extensions["reasoning"] when not empty);
// tool_use blocks become tool calls with their "input" as compact JSON
// text. `usage` is what the transport's Anthropic parser read from the same
// body; attempts and outcome are left for the call body. Fails with
// Transport kAnthropicNoContent when the body is not an object with a
// "content" array.
// With `keep_native` false the native body is not copied into the response.
transport::ProviderResult<contract::ChatResponseV1> decode_anthropic_response(
    json::Element body, const metering::ParsedUsage& usage, std::string_view request_model,
    bool keep_native = true);

// "end_turn", "pause_turn", "stop_sequence" -> stop; "max_tokens",
// "model_context_window_exceeded" -> length; "tool_use" -> tool_calls; any
// other text -> unknown (exact, case-sensitive).
contract::FinishReasonV1 map_anthropic_finish_reason(std::string_view reason) noexcept;

// --- stream --------------------------------------------------------------

// What the stream decoder keeps between payloads besides its frame.
struct AnthropicStreamState {
  bool response_start_sent = false;
  // The running snapshot for which a partial usage event went out last.
  std::optional<metering::ParsedUsage> last_running_usage;
  // A "message_delta" with "usage" was read: the transport's snapshot holds
  // the output count, so the end-of-body snapshot is the call's final usage.
  bool output_count_read = false;
  // Content-block indexes of tool_use blocks started and not yet stopped.
  std::set<std::uint32_t> open_tool_calls;
};

// Turns one SSE "data:" payload into events appended to `out`, dispatched on
// its "type": message_start (response_start, once), content_block_start
// (tool_call_start for tool_use blocks), content_block_delta (text,
// reasoning and tool-argument deltas), content_block_stop (tool_call_end for
// open tool calls), message_delta (finish from "/delta/stop_reason"; one
// with "usage" sets output_count_read). A payload whose "type" is "error",
// or an untyped error object (is_untyped_error_payload), appends nothing and
// returns the Transport error the stream must end with; any other type
// appends nothing. `attempt` is not read: usage comes from the transport's
// snapshots.
std::optional<transport::ProviderError> decode_anthropic_stream_payload(
    AnthropicStreamState& state, json::Element payload, std::uint32_t attempt, std::string_view request_model,
    std::vector<contract::ChatStreamEventV1>& out);

// The running-usage step after all lines of one chunk: when the chunk has no
// final snapshot but a running one that differs from the last one reported,
// appends a partial usage event (completeness partial, no outcome, attempts
// `attempt`) and remembers the snapshot. A chunk with the final snapshot
// while no output count was read (a stream cut before its "message_delta")
// gets no final usage event from the frame: its snapshot goes out the same
// way, as one more partial event when it differs.
void anthropic_running_usage(AnthropicStreamState& state, const transport::ObservedChunk& chunk,
                             std::uint32_t attempt, std::vector<contract::ChatStreamEventV1>& out);

// The stream decoder of a streamed call over its observed byte stream and
// the request's model (used when the upstream names none); reads nothing
// before its first pull. Handed to wrap_event_stream by the stream body.
transport::EventStream new_anthropic_stream_decoder(transport::ByteStream bytes, std::string request_model);

// The codec of Anthropic Messages in the shared call sequence (family_backend.h).
extern const FamilyCodec kAnthropicCodec;

}  // namespace korvel::codecs
