// The Anthropic Messages stream: the payload step and running usage.

#include <array>
#include <string>

#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/codec_support.h"
#include "korvel/codecs/messages.h"
#include "korvel/codecs/stream_frame.h"
#include "korvel/transport/linesplit.h"

namespace korvel::codecs {

namespace {

using Event = contract::ChatStreamEventV1;

std::string string_member(json::Element object, std::string_view key) {
  return std::string(object.get(key).as_string().value_or(std::string_view()));
}

void message_start(AnthropicStreamState& state, json::Element payload, std::string_view request_model,
                   std::vector<Event>& out) {
  if (state.response_start_sent) return;
  const json::Element message = payload.get("message");
  Event::ResponseStart start;
  if (const auto id = message.get("id").as_string()) start.id = std::string(*id);
  start.model = message.get("model").as_string().value_or(request_model);
  out.push_back(Event{std::move(start)});
  state.response_start_sent = true;
}

void block_start(AnthropicStreamState& state, json::Element payload, std::vector<Event>& out) {
  const std::uint32_t index = index_member(payload);
  const json::Element block = payload.get("content_block");
  if (block.get("type").as_string() != "tool_use") return;
  state.open_tool_calls.insert(index);
  out.push_back(Event{Event::ToolCallStart{
      .index = index, .id = string_member(block, "id"), .name = string_member(block, "name")}});
}

void block_delta(json::Element payload, std::vector<Event>& out) {
  const std::uint32_t index = index_member(payload);
  const json::Element delta = payload.get("delta");
  const std::optional<std::string_view> kind = delta.get("type").as_string();
  if (!kind) return;
  if (*kind == "text_delta") {
    out.push_back(Event{Event::TextDelta{.delta = string_member(delta, "text")}});
  } else if (*kind == "thinking_delta") {
    out.push_back(Event{Event::ReasoningDelta{.delta = string_member(delta, "thinking")}});
  } else if (*kind == "input_json_delta") {
    out.push_back(Event{Event::ToolCallArgumentsDelta{.index = index, .delta = string_member(delta, "partial_json")}});
  }
}

void block_stop(AnthropicStreamState& state, json::Element payload, std::vector<Event>& out) {
  const std::uint32_t index = index_member(payload);
  if (state.open_tool_calls.erase(index) != 0) out.push_back(Event{Event::ToolCallEnd{.index = index}});
}

void message_delta(json::Element payload, std::vector<Event>& out) {
  if (const auto stop = string_at(payload, "/delta/stop_reason")) {
    out.push_back(Event{Event::Finish{.reason = map_anthropic_stop_reason(*stop)}});
  }
}

}  // namespace

std::optional<transport::ProviderError> decode_anthropic_stream_payload(AnthropicStreamState& state,
                                                                        json::Element payload,
                                                                        std::string_view request_model,
                                                                        std::vector<Event>& out) {
  const std::optional<std::string_view> kind = payload.get("type").as_string();
  if (!kind) return std::nullopt;
  if (*kind == "message_start") {
    message_start(state, payload, request_model, out);
  } else if (*kind == "content_block_start") {
    block_start(state, payload, out);
  } else if (*kind == "content_block_delta") {
    block_delta(payload, out);
  } else if (*kind == "content_block_stop") {
    block_stop(state, payload, out);
  } else if (*kind == "message_delta") {
    message_delta(payload, out);
  } else if (*kind == "error") {
    // A failure reported inside the 2xx stream: the stream must not look
    // complete, so it ends with an error item instead of just stopping.
    return transport::ProviderError::transport(
        upstream_stream_error_message(payload, msg::kAnthropicStreamErrorDefault));
  }
  return std::nullopt;
}

void anthropic_running_usage(AnthropicStreamState& state, const transport::ObservedChunk& chunk,
                             std::uint32_t attempt, std::vector<Event>& out) {
  if (chunk.final_usage || !chunk.latest_usage) return;
  if (state.last_running_usage == chunk.latest_usage) return;
  state.last_running_usage = chunk.latest_usage;
  out.push_back(partial_usage_event(*chunk.latest_usage, attempt));
}

namespace {

class AnthropicStreamFamily {
 public:
  std::optional<transport::ProviderError> decode_line(std::string_view line, std::uint32_t /*attempt*/,
                                                      std::string_view request_model, std::vector<Event>& out) {
    const std::optional<json::Document> payload = transport::parse_sse_data_document(line);
    if (!payload) return std::nullopt;
    payload_seen_ = true;
    return decode_anthropic_stream_payload(state_, payload->root(), request_model, out);
  }
  void chunk_done(const transport::ObservedChunk& chunk, std::uint32_t attempt, std::vector<Event>& out) {
    anthropic_running_usage(state_, chunk, attempt, out);
  }
  bool final_usage_sent() const noexcept { return final_usage_sent_; }
  void mark_final_usage_sent() noexcept { final_usage_sent_ = true; }
  bool payload_seen() const noexcept { return payload_seen_; }

 private:
  AnthropicStreamState state_;
  bool final_usage_sent_ = false;
  bool payload_seen_ = false;
};

}  // namespace

transport::EventStream new_anthropic_stream_decoder(transport::ByteStream inner, std::string request_model) {
  return std::make_unique<DecoderFrame<AnthropicStreamFamily>>(std::move(inner), std::move(request_model));
}

}  // namespace korvel::codecs
