#include "korvel/contract/response.h"

#include <array>
#include <cstddef>

#include "korvel/contract/content_writer.h"

namespace korvel::contract {
namespace {

constexpr std::array<std::string_view, 6> kFinishReasonNames = {
    "stop", "length", "tool_calls", "content_filter", "function_call", "unknown",
};

// "extensions" with the native body in key order among the others, in
// place of a member of its key: what the generic object writer writes once
// a copy of the body is set there.
void write_entry_extensions(json::ObjectWriter& obj, const json::Object& extensions, NativeBody native) {
  obj.key("extensions");
  json::ObjectWriter members(obj.out());
  auto m = extensions.begin();
  for (; m != extensions.end() && std::string_view(m->first) < native.key; ++m) {
    members.key(m->first);
    json::write_value(members.out(), m->second);
  }
  if (m != extensions.end() && m->first == native.key) ++m;
  members.key(native.key);
  json::write_value(members.out(), native.body);
  for (; m != extensions.end(); ++m) {
    members.key(m->first);
    json::write_value(members.out(), m->second);
  }
  members.close();
}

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
  write_chat_response_with_body_json(out, response, NativeBody{});
}

void write_chat_response_with_body_json(std::string& out, const ChatResponseV1& response, NativeBody native) {
  json::ObjectWriter obj(out);
  json::write_entry_string(obj, "schema_version", response.schema_version);
  if (response.id) json::write_entry_opt_string(obj, "id", response.id);
  json::write_entry_string(obj, "model", response.model);
  write_entry_assistant_output(obj, "output", response.output);
  if (response.finish_reason) write_entry_opt_finish_reason(obj, "finish_reason", response.finish_reason);
  metering::write_entry_usage(obj, "usage", response.usage);
  if (native.body) {
    write_entry_extensions(obj, response.extensions, native);
  } else if (!response.extensions.empty()) {
    json::write_entry_json_map(obj, "extensions", response.extensions);
  }
  obj.close();
}

std::string chat_response_json(const ChatResponseV1& response, NativeBody native) {
  // Written into the thread's kept buffer, then copied once at its exact
  // size: a new string would regrow from a small reserve by doubling (a
  // response that carries the native body is more than twice its content),
  // a block and a copy per step.
  constexpr std::size_t kKept = std::size_t{64} << 10;
  thread_local std::string kept;
  kept.clear();
  write_chat_response_with_body_json(kept, response, native);
  std::string text(kept);
  if (kept.capacity() > kKept) std::string().swap(kept);
  return text;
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
