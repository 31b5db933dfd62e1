// The Anthropic Messages stream: the payload step and running usage.

#include <array>
#include <string>

#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/messages.h"
#include "korvel/codecs/stream_frame.h"
#include "korvel/codecs/upstream_error.h"
#include "korvel/transport/linesplit.h"

namespace korvel::codecs {

namespace {

using Event = contract::ChatStreamEventV1;

// The low 32 bits of a non-negative integer; 0 for anything else.
std::uint32_t block_index(const json::Value& payload) noexcept {
  const json::Value* v = payload.get("index");
  const auto u = v ? v->as_u64() : std::nullopt;
  return u ? static_cast<std::uint32_t>(*u) : 0;
}

std::string string_member(const json::Value* object, std::string_view key) {
  const json::Value* v = object ? object->get(key) : nullptr;
  return v && v->is_string() ? *v->as_string() : std::string();
}

void message_start(AnthropicStreamState& state, const json::Value& payload, std::string_view request_model,
                   std::vector<Event>& out) {
  if (state.response_start_sent) return;
  const json::Value* message = payload.get("message");
  const json::Value* id = message ? message->get("id") : nullptr;
  const json::Value* model = message ? message->get("model") : nullptr;
  Event::ResponseStart start;
  if (id && id->is_string()) start.id = *id->as_string();
  start.model = model && model->is_string() ? *model->as_string() : std::string(request_model);
  out.push_back(Event{std::move(start)});
  state.response_start_sent = true;
}

void block_start(AnthropicStreamState& state, const json::Value& payload, std::vector<Event>& out) {
  const std::uint32_t index = block_index(payload);
  const json::Value* block = payload.get("content_block");
  const json::Value* type = block ? block->get("type") : nullptr;
  if (!type || !type->is_string() || *type->as_string() != "tool_use") return;
  state.open_tool_calls.insert(index);
  out.push_back(Event{Event::ToolCallStart{
      .index = index, .id = string_member(block, "id"), .name = string_member(block, "name")}});
}

void block_delta(const json::Value& payload, std::vector<Event>& out) {
  const std::uint32_t index = block_index(payload);
  const json::Value* delta = payload.get("delta");
  const json::Value* type = delta ? delta->get("type") : nullptr;
  if (!type || !type->is_string()) return;
  const std::string& kind = *type->as_string();
  if (kind == "text_delta") {
    out.push_back(Event{Event::TextDelta{.delta = string_member(delta, "text")}});
  } else if (kind == "thinking_delta") {
    out.push_back(Event{Event::ReasoningDelta{.delta = string_member(delta, "thinking")}});
  } else if (kind == "input_json_delta") {
    out.push_back(Event{Event::ToolCallArgumentsDelta{.index = index, .delta = string_member(delta, "partial_json")}});
  }
}

void block_stop(AnthropicStreamState& state, const json::Value& payload, std::vector<Event>& out) {
  const std::uint32_t index = block_index(payload);
  if (state.open_tool_calls.erase(index) != 0) out.push_back(Event{Event::ToolCallEnd{.index = index}});
}

void message_delta(const json::Value& payload, std::vector<Event>& out) {
  const json::Value* stop = payload.pointer("/delta/stop_reason");
  if (stop && stop->is_string()) out.push_back(Event{Event::Finish{.reason = map_anthropic_stop_reason(*stop->as_string())}});
}

}  // namespace

std::optional<transport::ProviderError> decode_anthropic_stream_payload(AnthropicStreamState& state,
                                                                        const json::Value& payload,
                                                                        std::string_view request_model,
                                                                        std::vector<Event>& out) {
  const json::Value* type = payload.get("type");
  if (!type || !type->is_string()) return std::nullopt;
  const std::string& kind = *type->as_string();
  if (kind == "message_start") {
    message_start(state, payload, request_model, out);
  } else if (kind == "content_block_start") {
    block_start(state, payload, out);
  } else if (kind == "content_block_delta") {
    block_delta(payload, out);
  } else if (kind == "content_block_stop") {
    block_stop(state, payload, out);
  } else if (kind == "message_delta") {
    message_delta(payload, out);
  } else if (kind == "error") {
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
  metering::UsageV2 usage = usage_from_snapshot(*chunk.latest_usage, attempt);
  usage.completeness = metering::UsageCompleteness::partial;
  usage.outcome.reset();
  out.push_back(Event{Event::Usage{.usage = std::move(usage)}});
}

namespace {

class AnthropicStreamFamily {
 public:
  std::optional<transport::ProviderError> decode_line(std::string_view line, std::uint32_t /*attempt*/,
                                                      std::string_view request_model, std::vector<Event>& out) {
    std::optional<json::Value> payload = transport::parse_sse_data_json(line);
    if (!payload) return std::nullopt;
    return decode_anthropic_stream_payload(state_, *payload, request_model, out);
  }
  void chunk_done(const transport::ObservedChunk& chunk, std::uint32_t attempt, std::vector<Event>& out) {
    anthropic_running_usage(state_, chunk, attempt, out);
  }
  bool final_usage_sent() const noexcept { return final_usage_sent_; }
  void mark_final_usage_sent() noexcept { final_usage_sent_ = true; }

 private:
  AnthropicStreamState state_;
  bool final_usage_sent_ = false;
};

}  // namespace

transport::EventStream new_anthropic_stream_decoder(transport::ByteStream inner, std::string request_model) {
  return std::make_unique<DecoderFrame<AnthropicStreamFamily>>(std::move(inner), std::move(request_model));
}

}  // namespace korvel::codecs
