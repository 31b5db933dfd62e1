// The Chat Completions stream: the payload step, and the family the decoder
// frame runs with.
#include <string>
#include <utility>

#include "korvel/codecs/chat_completions.h"
#include "korvel/codecs/codec_support.h"
#include "korvel/codecs/messages.h"
#include "korvel/codecs/stream_frame.h"

namespace korvel::codecs {
namespace {

using contract::ChatStreamEventV1;
using transport::ProviderError;

// Whether an "error" beside "choices" reports a failure: an object or a
// string that is not empty, which the official SDK raises on. Gateways in
// front of the API end a stream that failed mid-way with such a chunk, its
// "choices" filled, empty or null.
bool reports_failure(json::Element error) {
  if (error.is_object()) return error.size() != 0;
  const auto text = error.as_string();
  return text && !text->empty();
}

// Whether a payload with usage is the upstream's usage chunk, whose counts
// are the call's: one whose "choices" is empty, null or absent.
bool is_usage_chunk(json::Element payload) {
  const json::Element choices = payload.get("choices");
  return !choices || choices.is_null() || (choices.is_array() && choices.size() == 0);
}

// Whether the followed choice gives a finish reason (any that is not null):
// the upstream finished the answer the stream gives, so counts held to the
// close are the call's. Without one a body that ends cleanly was cut short,
// whatever the other choices did.
bool gives_finish(json::Element choice) {
  const json::Element reason = choice.get("finish_reason");
  return reason && !reason.is_null();
}

// Counts of an answer that is not whole.
void mark_partial(metering::UsageV2& usage) {
  usage.completeness = metering::UsageCompleteness::partial;
  usage.outcome.reset();
}

// Sends the stream's last usage event.
void settle_usage(ChatStreamState& state, metering::UsageV2 usage, std::vector<ChatStreamEventV1>& out) {
  out.push_back(ChatStreamEventV1{ChatStreamEventV1::Usage{.usage = std::move(usage)}});
  state.usage_settled = true;
  state.held_usage.reset();
}

}  // namespace

std::optional<ProviderError> decode_chat_stream_payload(ChatStreamState& state, json::Element payload,
                                                        std::uint32_t attempt, std::string_view request_model,
                                                        std::vector<ChatStreamEventV1>& out) {
  // An upstream failure sent as a payload must not pass for a finished stream.
  const json::Element error = reported_error(payload);
  if (error && (!payload.get("choices") || reports_failure(error))) {
    if (state.held_usage && !state.usage_settled) {
      metering::UsageV2 partial = std::move(*state.held_usage);
      mark_partial(partial);
      settle_usage(state, std::move(partial), out);
    }
    return upstream_stream_error(payload, msg::kChatStreamErrorDefault);
  }

  if (!state.response_start_sent) {
    const auto id = payload.get("id").as_string();
    const auto model = payload.get("model").as_string();
    out.push_back(ChatStreamEventV1{ChatStreamEventV1::ResponseStart{
        .id = id ? std::optional<std::string>(std::string(*id)) : std::nullopt,
        .model = std::string(model ? *model : request_model),
    }});
    state.response_start_sent = true;
  }

  const json::Element choice = followed_choice(payload.get("choices"), state.choice);
  if (const json::Element delta = choice.get("delta")) {
    if (const auto content = delta.get("content").as_string()) {
      out.push_back(ChatStreamEventV1{ChatStreamEventV1::TextDelta{.delta = std::string(*content)}});
    }
    json::Element reasoning = delta.get("reasoning_content");
    if (!reasoning) reasoning = delta.get("reasoning");
    if (const auto text = reasoning.as_string()) {
      out.push_back(ChatStreamEventV1{ChatStreamEventV1::ReasoningDelta{.delta = std::string(*text)}});
    }
    if (const auto refusal = delta.get("refusal").as_string()) {
      out.push_back(ChatStreamEventV1{ChatStreamEventV1::RefusalDelta{.delta = std::string(*refusal)}});
    }
    for (json::Element call : delta.get("tool_calls").elements()) {
      const std::uint32_t index = index_member(call);
      if (!state.open_tool_calls.contains(index)) {
        const auto id = call.get("id").as_string();
        const auto name = string_at(call, "/function/name");
        if (id && name) {
          state.open_tool_calls.insert(index);
          out.push_back(ChatStreamEventV1{ChatStreamEventV1::ToolCallStart{
              .index = index, .id = std::string(*id), .name = std::string(*name)}});
        }
      }
      if (const auto arguments = string_at(call, "/function/arguments"); arguments && !arguments->empty()) {
        out.push_back(ChatStreamEventV1{
            ChatStreamEventV1::ToolCallArgumentsDelta{.index = index, .delta = std::string(*arguments)}});
      }
    }
  }

  if (!state.finish_seen) state.finish_seen = gives_finish(choice);
  if (const json::Element usage = payload.get("usage"); usage && !usage.is_null() && !state.usage_settled) {
    const metering::ParsedUsage parsed = metering::parse_openai_chat_usage(payload).value_or(metering::ParsedUsage{});
    metering::UsageV2 block = read_chat_usage(payload, parsed, metering::UsageCompleteness::final);
    block.attempts = attempt;
    block.outcome = "success";
    if (is_usage_chunk(payload)) {
      settle_usage(state, std::move(block), out);
    } else {
      state.held_usage = std::move(block);
    }
  }

  if (const auto reason = choice.get("finish_reason").as_string()) {
    for (std::uint32_t index : state.open_tool_calls) {
      out.push_back(ChatStreamEventV1{ChatStreamEventV1::ToolCallEnd{.index = index}});
    }
    state.open_tool_calls.clear();
    out.push_back(ChatStreamEventV1{ChatStreamEventV1::Finish{.reason = map_chat_finish_reason(*reason)}});
  }
  return std::nullopt;
}

void close_chat_stream_observation(ChatStreamState& state, const metering::ParsedUsage* snapshot, std::uint32_t attempt,
                                   std::vector<ChatStreamEventV1>& out) {
  if (state.usage_settled) return;
  std::optional<metering::UsageV2> usage = std::move(state.held_usage);
  if (!usage && snapshot != nullptr) usage = usage_from_snapshot(*snapshot, attempt);
  if (!usage) return;
  if (!state.finish_seen) mark_partial(*usage);
  settle_usage(state, std::move(*usage), out);
}

namespace {

class ChatStreamFamily : public SsePayloadFamily<ChatStreamState, decode_chat_stream_payload> {
 public:
  explicit ChatStreamFamily(StreamChoice choice) { state_.choice = choice; }

  void observation_closed(const transport::ObservedChunk& chunk, std::uint32_t attempt,
                          std::vector<ChatStreamEventV1>& out) {
    close_chat_stream_observation(state_, chunk.final_usage ? &*chunk.final_usage : nullptr, attempt, out);
  }
};

}  // namespace

transport::EventStream new_chat_stream_decoder(transport::ByteStream bytes, std::string request_model) {
  return new_decoder_frame(std::move(bytes), std::move(request_model), ChatStreamFamily(StreamChoice::first));
}

transport::EventStream new_chat_choice_zero_stream_decoder(transport::ByteStream bytes, std::string request_model) {
  return new_decoder_frame(std::move(bytes), std::move(request_model), ChatStreamFamily(StreamChoice::zero));
}

}  // namespace korvel::codecs
