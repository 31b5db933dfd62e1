// The Anthropic Messages stream: the payload step with its handler per event
// type, running usage, and the family the decoder frame runs with.

#include <string>

#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/codec_support.h"
#include "korvel/codecs/messages.h"
#include "korvel/codecs/stream_frame.h"

namespace korvel::codecs {

namespace {

using Event = contract::ChatStreamEventV1;
using transport::ProviderError;

std::string string_member(json::Element object, std::string_view key) {
  return std::string(object.get(key).as_string().value_or(std::string_view()));
}

// One stream event as its handler sees it.
struct StreamEvent {
  AnthropicStreamState& state;
  json::Element payload;
  std::string_view request_model;
  std::vector<Event>& out;
};

// Appends the events of one stream event; an error ends the stream.
using StreamEventHandler = std::optional<ProviderError> (*)(const StreamEvent&);

std::optional<ProviderError> on_message_start(const StreamEvent& e) {
  if (e.state.response_start_sent) return std::nullopt;
  const json::Element message = e.payload.get("message");
  Event::ResponseStart start;
  if (const auto id = message.get("id").as_string()) start.id = std::string(*id);
  start.model = message.get("model").as_string().value_or(e.request_model);
  e.out.push_back(Event{std::move(start)});
  e.state.response_start_sent = true;
  return std::nullopt;
}

std::optional<ProviderError> on_block_start(const StreamEvent& e) {
  const std::uint32_t index = index_member(e.payload);
  const json::Element block = e.payload.get("content_block");
  if (block.get("type").as_string() != "tool_use") return std::nullopt;
  e.state.open_tool_calls.insert(index);
  e.out.push_back(Event{Event::ToolCallStart{
      .index = index, .id = string_member(block, "id"), .name = string_member(block, "name")}});
  return std::nullopt;
}

// Text, thinking and tool-argument deltas; other delta types (signatures,
// citations) carry nothing the typed stream reports.
std::optional<ProviderError> on_block_delta(const StreamEvent& e) {
  const std::uint32_t index = index_member(e.payload);
  const json::Element delta = e.payload.get("delta");
  const std::optional<std::string_view> kind = delta.get("type").as_string();
  if (!kind) return std::nullopt;
  if (*kind == "text_delta") {
    e.out.push_back(Event{Event::TextDelta{.delta = string_member(delta, "text")}});
  } else if (*kind == "thinking_delta") {
    e.out.push_back(Event{Event::ReasoningDelta{.delta = string_member(delta, "thinking")}});
  } else if (*kind == "input_json_delta") {
    e.out.push_back(Event{Event::ToolCallArgumentsDelta{.index = index, .delta = string_member(delta, "partial_json")}});
  }
  return std::nullopt;
}

std::optional<ProviderError> on_block_stop(const StreamEvent& e) {
  const std::uint32_t index = index_member(e.payload);
  if (e.state.open_tool_calls.erase(index) != 0) e.out.push_back(Event{Event::ToolCallEnd{.index = index}});
  return std::nullopt;
}

std::optional<ProviderError> on_message_delta(const StreamEvent& e) {
  // The transport's snapshot takes the output count from this payload.
  if (e.payload.get("usage")) e.state.output_count_read = true;
  if (const auto stop = string_at(e.payload, "/delta/stop_reason")) {
    e.out.push_back(Event{Event::Finish{.reason = map_anthropic_finish_reason(*stop)}});
  }
  return std::nullopt;
}

// A failure reported inside the 2xx stream: the stream must not look
// complete, so it ends with an error item instead of just stopping.
std::optional<ProviderError> on_error(const StreamEvent& e) {
  return upstream_stream_error(e.payload, msg::kAnthropicStreamErrorDefault);
}

// The stream events the decoder reads, by "type".
struct StreamEventRow {
  std::string_view type;
  StreamEventHandler handle;
};

constexpr StreamEventRow kStreamEvents[] = {
    {"message_start", on_message_start},
    {"content_block_start", on_block_start},
    {"content_block_delta", on_block_delta},
    {"content_block_stop", on_block_stop},
    {"message_delta", on_message_delta},
    {"error", on_error},
};

}  // namespace

std::optional<ProviderError> decode_anthropic_stream_payload(AnthropicStreamState& state, json::Element payload,
                                                             std::uint32_t /*attempt*/, std::string_view request_model,
                                                             std::vector<Event>& out) {
  const StreamEvent event{state, payload, request_model, out};
  if (const StreamEventRow* row = find_event_row(kStreamEvents, payload)) return row->handle(event);
  if (is_untyped_error_payload(payload)) return on_error(event);
  // Every other type is ignored on purpose: "ping", "message_stop" and the
  // event types the API adds over time carry nothing the typed stream
  // reports.
  return std::nullopt;
}

void anthropic_running_usage(AnthropicStreamState& state, const transport::ObservedChunk& chunk,
                             std::uint32_t attempt, std::vector<Event>& out) {
  // Without its output count the end-of-body snapshot is only what was seen.
  if (chunk.final_usage && !state.output_count_read) {
    report_usage_change(state.last_running_usage, *chunk.final_usage, attempt, out);
    return;
  }
  report_running_usage(state.last_running_usage, chunk, attempt, out);
}

namespace {

// Running usage after each chunk; the final usage only once the output
// count was read.
class AnthropicStreamFamily : public SsePayloadFamily<AnthropicStreamState, decode_anthropic_stream_payload> {
 public:
  bool final_usage_due() const noexcept { return state_.output_count_read; }
  void chunk_done(const transport::ObservedChunk& chunk, std::uint32_t attempt, std::vector<Event>& out) {
    anthropic_running_usage(state_, chunk, attempt, out);
  }
};

}  // namespace

transport::EventStream new_anthropic_stream_decoder(transport::ByteStream bytes, std::string request_model) {
  return new_decoder_frame<AnthropicStreamFamily>(std::move(bytes), std::move(request_model));
}

}  // namespace korvel::codecs
