#include "korvel/contract/response.h"

#include <array>

#include "korvel/contract/content_writer.h"

namespace korvel::contract {
namespace {

constexpr std::array<std::string_view, 6> kFinishReasonNames = {
    "stop", "length", "tool_calls", "content_filter", "function_call", "unknown",
};

}  // namespace

std::string_view finish_reason_name(FinishReasonV1 reason) noexcept {
  return kFinishReasonNames[static_cast<std::size_t>(reason)];
}

void write_finish_reason_json(std::string& out, FinishReasonV1 reason) {
  json::write_string(out, finish_reason_name(reason));
}

void write_assistant_output_json(std::string& out, const AssistantOutputV1& output) {
  json::ObjectWriter obj(out);
  if (output.content) write_entry_message_content(obj, "content", output.content);
  if (!output.tool_calls.empty()) write_entry_tool_calls(obj, "tool_calls", output.tool_calls);
  if (output.refusal) json::write_entry_opt_string(obj, "refusal", output.refusal);
  obj.close();
}

void write_chat_response_json(std::string& out, const ChatResponseV1& response) {
  json::ObjectWriter obj(out);
  json::write_entry_string(obj, "schema_version", response.schema_version);
  if (response.id) json::write_entry_opt_string(obj, "id", response.id);
  json::write_entry_string(obj, "model", response.model);
  write_entry_assistant_output(obj, "output", response.output);
  if (response.finish_reason) write_entry_opt_finish_reason(obj, "finish_reason", response.finish_reason);
  metering::write_entry_usage(obj, "usage", response.usage);
  if (!response.extensions.empty()) json::write_entry_json_map(obj, "extensions", response.extensions);
  obj.close();
}

void write_entry_finish_reason(json::ObjectWriter& obj, std::string_view key, FinishReasonV1 reason) {
  obj.key(key);
  write_finish_reason_json(obj.out(), reason);
}

void write_entry_opt_finish_reason(json::ObjectWriter& obj, std::string_view key,
                                   const std::optional<FinishReasonV1>& reason) {
  obj.key(key);
  if (reason) write_finish_reason_json(obj.out(), *reason); else obj.out().append("null");
}

void write_entry_assistant_output(json::ObjectWriter& obj, std::string_view key, const AssistantOutputV1& output) {
  obj.key(key);
  write_assistant_output_json(obj.out(), output);
}

}  // namespace korvel::contract
