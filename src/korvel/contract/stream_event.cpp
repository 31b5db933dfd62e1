/*
 * Writes one streamed chat event as a flat JSON object. stream_event_tag looks up the tag in
 * kEventTags by the index of the alternative held in the event's variant. write_stream_event_json
 * writes that tag under "event" first, then std::visit picks the write_fields overload for that
 * alternative to add its fields. The table's strings must stay in the variant's alternative order,
 * or every event would carry a neighbour's tag.
 */
#include "korvel/contract/stream_event.h"

#include <array>
#include <variant>

namespace korvel::contract {
namespace {

using Event = ChatStreamEventV1;

// Indexed by the variant's position.
constexpr std::array<std::string_view, std::variant_size_v<decltype(Event::value)>> kEventTags = {
    "response_start", "text_delta", "reasoning_delta", "refusal_delta", "tool_call_start",
    "tool_call_arguments_delta", "tool_call_end", "usage", "finish", "error",
};

// Each alternative needs its own overload here, because the std::visit below does not compile for
// an alternative without one.
void write_fields(json::ObjectWriter& obj, const Event::ResponseStart& e) {
  json::write_entry_opt_string(obj, "id", e.id);  // null when absent, unlike every other record
  json::write_entry_string(obj, "model", e.model);
}
void write_fields(json::ObjectWriter& obj, const Event::TextDelta& e) {
  json::write_entry_string(obj, "delta", e.delta);
}
void write_fields(json::ObjectWriter& obj, const Event::ReasoningDelta& e) {
  json::write_entry_string(obj, "delta", e.delta);
}
void write_fields(json::ObjectWriter& obj, const Event::RefusalDelta& e) {
  json::write_entry_string(obj, "delta", e.delta);
}
void write_fields(json::ObjectWriter& obj, const Event::ToolCallStart& e) {
  json::write_entry_u32(obj, "index", e.index);
  json::write_entry_string(obj, "id", e.id);
  json::write_entry_string(obj, "name", e.name);
}
void write_fields(json::ObjectWriter& obj, const Event::ToolCallArgumentsDelta& e) {
  json::write_entry_u32(obj, "index", e.index);
  json::write_entry_string(obj, "delta", e.delta);
}
void write_fields(json::ObjectWriter& obj, const Event::ToolCallEnd& e) {
  json::write_entry_u32(obj, "index", e.index);
}
// Usage and error records are nested under their own key rather than flattened into the event, so
// a usage event reads {"event":"usage","usage":{...}}.
void write_fields(json::ObjectWriter& obj, const Event::Usage& e) {
  metering::write_entry_usage(obj, "usage", e.usage);
}
void write_fields(json::ObjectWriter& obj, const Event::Finish& e) {
  write_entry_finish_reason(obj, "reason", e.reason);
}
void write_fields(json::ObjectWriter& obj, const Event::Error& e) {
  write_entry_provider_error(obj, "error", e.error);
}

}  // namespace

std::string_view stream_event_tag(const ChatStreamEventV1& event) noexcept {
  return kEventTags[event.value.index()];
}

void write_stream_event_json(std::string& out, const ChatStreamEventV1& event) {
  json::ObjectWriter obj(out);
  json::write_entry_string(obj, "event", stream_event_tag(event));
  std::visit([&](const auto& variant) { write_fields(obj, variant); }, event.value);
  // Ends the object only after the variant's fields, which must all come between the tag and this
  // call.
  obj.close();
}

}  // namespace korvel::contract
