// The Cohere v2 chat stream: the payload step with its handler per event
// type, and the family the decoder frame runs with.
#include <string>
#include <utility>

#include "korvel/codecs/codec_support.h"
#include "korvel/codecs/cohere.h"
#include "korvel/codecs/messages.h"
#include "korvel/codecs/stream_frame.h"

namespace korvel::codecs {
namespace {

using contract::ChatStreamEventV1;
using transport::ProviderError;

// One stream event as its handler sees it.
struct StreamEvent {
  CohereStreamState& state;
  json::Element payload;
  std::string_view request_model;
  std::vector<ChatStreamEventV1>& out;
};

// Appends the events of one stream event; an error ends the stream.
using StreamEventHandler = std::optional<ProviderError> (*)(const StreamEvent&);

std::optional<ProviderError> on_message_start(const StreamEvent& e) {
  if (e.state.response_start_sent) return std::nullopt;
  const auto id = e.payload.get("id").as_string();
  e.out.push_back(ChatStreamEventV1{ChatStreamEventV1::ResponseStart{
      .id = id ? std::optional<std::string>(std::string(*id)) : std::nullopt,
      .model = std::string(e.request_model),
  }});
  e.state.response_start_sent = true;
  return std::nullopt;
}

std::optional<ProviderError> on_content_delta(const StreamEvent& e) {
  if (const auto text = string_at(e.payload, "/delta/message/content/text")) {
    e.out.push_back(ChatStreamEventV1{ChatStreamEventV1::TextDelta{.delta = std::string(*text)}});
  }
  return std::nullopt;
}

std::optional<ProviderError> on_tool_call_start(const StreamEvent& e) {
  const std::uint32_t index = index_member(e.payload);
  e.state.open_tool_calls.insert(index);
  ChatStreamEventV1::ToolCallStart start{.index = index};
  const json::Element call = e.payload.pointer("/delta/message/tool_calls");
  if (const auto id = call.get("id").as_string()) start.id = std::string(*id);
  if (const auto name = string_at(call, "/function/name")) start.name = std::string(*name);
  e.out.push_back(ChatStreamEventV1{std::move(start)});
  return std::nullopt;
}

std::optional<ProviderError> on_tool_call_delta(const StreamEvent& e) {
  const auto arguments = string_at(e.payload, "/delta/message/tool_calls/function/arguments");
  if (arguments && !arguments->empty()) {
    e.out.push_back(ChatStreamEventV1{
        ChatStreamEventV1::ToolCallArgumentsDelta{.index = index_member(e.payload), .delta = std::string(*arguments)}});
  }
  return std::nullopt;
}

std::optional<ProviderError> on_tool_call_end(const StreamEvent& e) {
  const std::uint32_t index = index_member(e.payload);
  if (e.state.open_tool_calls.erase(index) != 0) {
    e.out.push_back(ChatStreamEventV1{ChatStreamEventV1::ToolCallEnd{.index = index}});
  }
  return std::nullopt;
}

std::optional<ProviderError> on_message_end(const StreamEvent& e) {
  if (const auto reason = string_at(e.payload, "/delta/finish_reason")) {
    e.out.push_back(ChatStreamEventV1{ChatStreamEventV1::Finish{.reason = map_cohere_finish_reason(*reason)}});
  }
  return std::nullopt;
}

// A failure reported inside the 2xx stream: the stream must not look
// complete, so it ends with an error item instead of just stopping.
std::optional<ProviderError> on_error(const StreamEvent& e) {
  return upstream_stream_error(e.payload, msg::kCohereStreamErrorDefault);
}

// The stream events the decoder reads, by "type".
struct StreamEventRow {
  std::string_view type;
  StreamEventHandler handle;
};

constexpr StreamEventRow kStreamEvents[] = {
    {"message-start", on_message_start},
    {"content-delta", on_content_delta},
    {"tool-call-start", on_tool_call_start},
    {"tool-call-delta", on_tool_call_delta},
    {"tool-call-end", on_tool_call_end},
    {"message-end", on_message_end},
    {"error", on_error},
};

}  // namespace

std::optional<ProviderError> decode_cohere_stream_payload(CohereStreamState& state, json::Element payload,
                                                          std::uint32_t /*attempt*/, std::string_view request_model,
                                                          std::vector<ChatStreamEventV1>& out) {
  const StreamEvent event{state, payload, request_model, out};
  if (const StreamEventRow* row = find_event_row(kStreamEvents, payload)) return row->handle(event);
  if (is_untyped_error_payload(payload)) return on_error(event);
  // Every other type is ignored on purpose: content-start, content-end,
  // tool-plan-delta, citation events and whatever the API adds later carry
  // nothing the typed stream reports (usage comes from the frame's snapshot).
  return std::nullopt;
}

transport::EventStream new_cohere_stream_decoder(transport::ByteStream bytes, std::string request_model) {
  using CohereStreamFamily = SsePayloadFamily<CohereStreamState, decode_cohere_stream_payload>;
  return new_decoder_frame<CohereStreamFamily>(std::move(bytes), std::move(request_model));
}

}  // namespace korvel::codecs
