// ChatStreamEventV1: one event of a streamed chat call, tagged by "event",
// with its compact JSON writer. There is no reader.
//
// Plain value type owning its strings. The writer is a pure function of the
// event and the caller's buffer; any thread may write any number of events
// at once.
// Every field has a default initializer, so designated initializers may name
// only the fields they set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/contract/provider_error.h"
#include "korvel/contract/response.h"
#include "korvel/metering/usage_v2.h"

namespace korvel::contract {

// The variants' fields. They live at namespace scope, not nested in
// ChatStreamEventV1, so that they are complete (default member initializers
// included) before the variant member is declared: a nested struct with
// default member initializers is not default-constructible until its
// enclosing class is complete, which would leave the event itself without a
// default constructor.
namespace stream_events {

struct ResponseStart {  // "response_start"
  std::optional<std::string> id{};  // written as null when absent
  std::string model{};
  friend bool operator==(const ResponseStart&, const ResponseStart&) = default;
};
struct TextDelta {  // "text_delta": text appended to the output
  std::string delta{};
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ReasoningDelta {  // "reasoning_delta"
  std::string delta{};
  friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
};
struct RefusalDelta {  // "refusal_delta"
  std::string delta{};
  friend bool operator==(const RefusalDelta&, const RefusalDelta&) = default;
};
struct ToolCallStart {  // "tool_call_start"
  std::uint32_t index = 0;
  std::string id{};
  std::string name{};
  friend bool operator==(const ToolCallStart&, const ToolCallStart&) = default;
};
struct ToolCallArgumentsDelta {  // "tool_call_arguments_delta": appended to the call at `index`
  std::uint32_t index = 0;
  std::string delta{};
  friend bool operator==(const ToolCallArgumentsDelta&, const ToolCallArgumentsDelta&) = default;
};
struct ToolCallEnd {  // "tool_call_end"
  std::uint32_t index = 0;
  friend bool operator==(const ToolCallEnd&, const ToolCallEnd&) = default;
};
struct Usage {  // "usage"
  metering::UsageV2 usage{};
  friend bool operator==(const Usage&, const Usage&) = default;
};
struct Finish {  // "finish"
  FinishReasonV1 reason = FinishReasonV1::Stop;
  friend bool operator==(const Finish&, const Finish&) = default;
};
struct Error {  // "error"
  ProviderErrorV1 error{};
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace stream_events

// One stream event: the variants, in contract order, are held in `value` and
// named ChatStreamEventV1::ResponseStart and so on. A default event is a
// response_start with no id and an empty model.
struct ChatStreamEventV1 {
  using ResponseStart = stream_events::ResponseStart;
  using TextDelta = stream_events::TextDelta;
  using ReasoningDelta = stream_events::ReasoningDelta;
  using RefusalDelta = stream_events::RefusalDelta;
  using ToolCallStart = stream_events::ToolCallStart;
  using ToolCallArgumentsDelta = stream_events::ToolCallArgumentsDelta;
  using ToolCallEnd = stream_events::ToolCallEnd;
  using Usage = stream_events::Usage;
  using Finish = stream_events::Finish;
  using Error = stream_events::Error;

  std::variant<ResponseStart, TextDelta, ReasoningDelta, RefusalDelta, ToolCallStart, ToolCallArgumentsDelta,
               ToolCallEnd, Usage, Finish, Error>
      value{};

  friend bool operator==(const ChatStreamEventV1&, const ChatStreamEventV1&) = default;
};

// The "event" tag of the event's variant, e.g. "tool_call_arguments_delta".
std::string_view stream_event_tag(const ChatStreamEventV1& event) noexcept;

// Appends the event as one flat object: "event" first, then every field of
// the variant in declaration order (the only absent value, a response_start
// id, is written as null).
void write_stream_event_json(std::string& out, const ChatStreamEventV1& event);

}  // namespace korvel::contract
