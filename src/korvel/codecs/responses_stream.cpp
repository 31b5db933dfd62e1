// The Responses stream (both flavours): the payload step with its handler
// per event type, and the family the decoder frame runs with.
#include <string>
#include <utility>

#include "korvel/codecs/codec_support.h"
#include "korvel/codecs/messages.h"
#include "korvel/codecs/responses.h"
#include "korvel/codecs/stream_frame.h"

namespace korvel::codecs {
namespace {

using contract::ChatStreamEventV1;
using json::Element;
using transport::ProviderError;
using transport::ProviderResult;

}  // namespace

ProviderResult<std::string> merge_tool_arguments(OpenToolCall& call, std::string_view completed) {
  std::string rest;
  if (call.completed) {
    if (completed != call.arguments) return fail(ProviderError::transport(std::string(msg::kConflictingToolArguments)));
  } else {
    if (!completed.starts_with(call.arguments)) {
      return fail(ProviderError::transport(std::string(msg::kConflictingToolArguments)));
    }
    rest = completed.substr(call.arguments.size());
    call.arguments = completed;
    call.completed = true;
  }
  return rest;
}

namespace {

// Low 32 bits of a non-negative integer "output_index"; 0 for anything else.
std::uint32_t output_index(Element payload) {
  const auto u = payload.get("output_index").as_u64();
  return u ? static_cast<std::uint32_t>(*u) : 0;
}

ProviderError stream_error(std::string_view message) { return ProviderError::transport(std::string(message)); }

void emit_delta(std::vector<ChatStreamEventV1>& out, std::uint32_t index, std::string delta) {
  out.push_back(ChatStreamEventV1{ChatStreamEventV1::ToolCallArgumentsDelta{.index = index, .delta = std::move(delta)}});
}

// The message of the API's own "error" event. Its reading is not the
// shared upstream_stream_error one: an "/error/message" that exists decides
// even when it is no string (then the default text), and an "error" string
// is not read, because the event is typed and its fields are the API's. An
// untyped error object, which a gateway in front of the API writes, has no
// such contract and is read by upstream_stream_error.
std::string error_event_message(Element payload) {
  if (const Element message = payload.pointer("/error/message")) {
    return std::string(message.as_string().value_or(msg::kResponsesStreamErrorDefault));
  }
  if (const auto s = payload.get("message").as_string()) return std::string(*s);
  return std::string(msg::kResponsesStreamErrorDefault);
}

bool output_has_function_call(Element response) {
  for (const Element item : response.get("output").elements()) {
    if (item.get("type").as_string() == std::optional<std::string_view>("function_call")) return true;
  }
  return false;
}

// One stream event as its handler sees it.
struct StreamEvent {
  ResponsesStreamState& state;
  Element payload;
  std::uint32_t attempt;
  std::string_view request_model;
  std::vector<ChatStreamEventV1>& out;
};

// Appends the events of one stream event; an error ends the stream.
using StreamEventHandler = std::optional<ProviderError> (*)(const StreamEvent&);

std::optional<ProviderError> on_created(const StreamEvent& e) {
  const Element response = e.payload.get("response");
  const auto id = response.get("id").as_string();
  const auto model = response.get("model").as_string();
  e.out.push_back(ChatStreamEventV1{ChatStreamEventV1::ResponseStart{
      .id = id ? std::optional<std::string>(*id) : std::nullopt,
      .model = std::string(model ? *model : e.request_model),
  }});
  e.state.response_start_sent = true;
  return std::nullopt;
}

// A text, refusal or reasoning delta: its "delta" string, when there is one.
template <class Delta>
std::optional<ProviderError> on_delta(const StreamEvent& e) {
  if (const auto delta = e.payload.get("delta").as_string()) {
    e.out.push_back(ChatStreamEventV1{Delta{.delta = std::string(*delta)}});
  }
  return std::nullopt;
}

std::optional<ProviderError> on_output_item_added(const StreamEvent& e) {
  const Element item = e.payload.get("item");
  const auto item_type = item.get("type").as_string();
  if (!item_type || *item_type != "function_call") return std::nullopt;
  const std::uint32_t index = output_index(e.payload);
  const auto call_id = item.get("call_id").as_string();
  const auto name = item.get("name").as_string();
  if (!call_id || !name) return std::nullopt;
  OpenToolCall& call = e.state.open_tool_calls[index] = OpenToolCall{};
  e.out.push_back(ChatStreamEventV1{
      ChatStreamEventV1::ToolCallStart{.index = index, .id = std::string(*call_id), .name = std::string(*name)}});
  if (const auto arguments = item.get("arguments").as_string(); arguments && !arguments->empty()) {
    call.arguments = *arguments;
    emit_delta(e.out, index, std::string(*arguments));
  }
  return std::nullopt;
}

std::optional<ProviderError> on_arguments_delta(const StreamEvent& e) {
  const std::uint32_t index = output_index(e.payload);
  const auto delta = e.payload.get("delta").as_string();
  if (!delta) return std::nullopt;
  auto open = e.state.open_tool_calls.find(index);
  if (open == e.state.open_tool_calls.end()) return stream_error(msg::kToolDeltaWithoutCall);
  if (open->second.completed && !delta->empty()) return stream_error(msg::kToolDeltaAfterCompletion);
  open->second.arguments += *delta;
  emit_delta(e.out, index, std::string(*delta));
  return std::nullopt;
}

std::optional<ProviderError> on_arguments_done(const StreamEvent& e) {
  const std::uint32_t index = output_index(e.payload);
  const auto arguments = e.payload.get("arguments").as_string();
  if (!arguments) return std::nullopt;
  auto open = e.state.open_tool_calls.find(index);
  if (open == e.state.open_tool_calls.end()) return stream_error(msg::kToolDoneWithoutCall);
  ProviderResult<std::string> rest = merge_tool_arguments(open->second, *arguments);
  if (!rest.ok()) return std::move(rest).error();
  if (!rest->empty()) emit_delta(e.out, index, std::move(rest).value());
  return std::nullopt;
}

std::optional<ProviderError> on_output_item_done(const StreamEvent& e) {
  const std::uint32_t index = output_index(e.payload);
  auto open = e.state.open_tool_calls.find(index);
  if (open == e.state.open_tool_calls.end()) return std::nullopt;
  OpenToolCall call = std::move(open->second);
  e.state.open_tool_calls.erase(open);
  if (const auto arguments = e.payload.pointer("/item/arguments").as_string()) {
    ProviderResult<std::string> rest = merge_tool_arguments(call, *arguments);
    if (!rest.ok()) return std::move(rest).error();
    if (!rest->empty()) emit_delta(e.out, index, std::move(rest).value());
  }
  e.out.push_back(ChatStreamEventV1{ChatStreamEventV1::ToolCallEnd{.index = index}});
  return std::nullopt;
}

std::optional<ProviderError> on_error(const StreamEvent& e) { return stream_error(error_event_message(e.payload)); }

// A terminal event: final usage (with the outcome it stands for), an end
// for every open tool call, then the finish.
std::optional<ProviderError> on_terminal(const StreamEvent& e, std::string_view outcome) {
  // A missing "response" reads as null, as every look-up into it does.
  const Element response = e.payload.get("response");
  if (std::optional<metering::ParsedUsage> parsed = metering::parse_responses_usage(response)) {
    metering::UsageV2 usage = responses_status(response, *parsed);
    usage.attempts = e.attempt;
    usage.outcome = std::string(outcome);
    e.out.push_back(ChatStreamEventV1{ChatStreamEventV1::Usage{.usage = std::move(usage)}});
  }
  const bool tool_calls = !e.state.open_tool_calls.empty() || output_has_function_call(response);
  for (const auto& [index, call] : e.state.open_tool_calls) {
    e.out.push_back(ChatStreamEventV1{ChatStreamEventV1::ToolCallEnd{.index = index}});
  }
  e.state.open_tool_calls.clear();
  e.out.push_back(
      ChatStreamEventV1{ChatStreamEventV1::Finish{.reason = map_responses_finish_reason(response, tool_calls)}});
  e.state.finish_sent = true;
  return std::nullopt;
}

// The stream events the decoder reads, by "type". `starts_response`: when
// no "response.created" came first, a response start with no id and the
// request's model goes out before the event's own.
struct StreamEventRow {
  std::string_view type;
  bool starts_response;
  StreamEventHandler handle;
};

constexpr StreamEventRow kStreamEvents[] = {
    {"response.created", false, on_created},
    {"response.output_text.delta", true, on_delta<ChatStreamEventV1::TextDelta>},
    {"response.refusal.delta", true, on_delta<ChatStreamEventV1::RefusalDelta>},
    {"response.reasoning_summary_text.delta", false, on_delta<ChatStreamEventV1::ReasoningDelta>},
    {"response.output_item.added", true, on_output_item_added},
    {"response.function_call_arguments.delta", true, on_arguments_delta},
    {"response.function_call_arguments.done", false, on_arguments_done},
    {"response.output_item.done", false, on_output_item_done},
    {"error", false, on_error},
    {"response.completed", false, [](const StreamEvent& e) { return on_terminal(e, "success"); }},
    {"response.incomplete", false, [](const StreamEvent& e) { return on_terminal(e, "incomplete"); }},
    {"response.failed", false, [](const StreamEvent& e) { return on_terminal(e, "error"); }},
};

}  // namespace

std::optional<ProviderError> decode_responses_stream_payload(ResponsesStreamState& state, Element payload,
                                                             std::uint32_t attempt, std::string_view request_model,
                                                             std::vector<ChatStreamEventV1>& out) {
  if (const StreamEventRow* row = find_event_row(kStreamEvents, payload)) {
    if (row->starts_response && !state.response_start_sent) {
      out.push_back(ChatStreamEventV1{ChatStreamEventV1::ResponseStart{.id = std::nullopt, .model = std::string(request_model)}});
      state.response_start_sent = true;
    }
    return row->handle(StreamEvent{state, payload, attempt, request_model, out});
  }
  if (is_untyped_error_payload(payload)) return upstream_stream_error(payload, msg::kResponsesStreamErrorDefault);
  // Every other type is ignored on purpose: the API adds progress, content
  // part and annotation events over time, and none of them carries anything
  // the typed stream reports.
  return std::nullopt;
}

namespace {

// A stream that ends cleanly without a finish event gets finish "unknown".
class ResponsesStreamFamily : public SsePayloadFamily<ResponsesStreamState, decode_responses_stream_payload> {
 public:
  void end_of_input(std::vector<ChatStreamEventV1>& out) {
    if (!state_.finish_sent) {
      out.push_back(ChatStreamEventV1{ChatStreamEventV1::Finish{.reason = contract::FinishReasonV1::Unknown}});
    }
  }
};

}  // namespace

transport::EventStream new_responses_stream_decoder(transport::ByteStream bytes, std::string request_model) {
  return new_decoder_frame<ResponsesStreamFamily>(std::move(bytes), std::move(request_model));
}

}  // namespace korvel::codecs
