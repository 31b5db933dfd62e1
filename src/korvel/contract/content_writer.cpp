/*
 * Serializes content parts, message content and tool calls as compact JSON, and turns a content
 * part into a generic json::Value. Both part forms go through for_each_part_field, so they emit
 * the same keys for each variant alternative. The write_entry functions first write a key into an
 * open ObjectWriter. They then append the value directly to its underlying string.
 */
#include "korvel/contract/content_writer.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace korvel::contract {
namespace {

// Calls emit(key, value) for every present field of the part's variant, in
// declaration order; the JSON writer and the generic-value form share it so
// the two can never disagree on keys.
template <class Emit>
void for_each_part_field(const ContentPart& part, Emit&& emit) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // opt skips absent optional fields, so they never appear as null.
        const auto opt = [&](std::string_view key, const std::optional<std::string>& value) {
          if (value) emit(key, std::string_view(*value));
        };
        if constexpr (std::is_same_v<T, ContentPart::Text>) {
          emit("text", std::string_view(v.text));
        } else if constexpr (std::is_same_v<T, ContentPart::ImageUrl>) {
          emit("image_url", std::string_view(v.image_url));
          opt("detail", v.detail);
        } else if constexpr (std::is_same_v<T, ContentPart::InputAudio>) {
          emit("data", std::string_view(v.data));
          emit("format", std::string_view(v.format));
        } else {
          // Any new variant alternative fails this assertion at compile time until it gets its own
          // branch.
          static_assert(std::is_same_v<T, ContentPart::File>);
          opt("file_id", v.file_id);
          opt("file_data", v.file_data);
          opt("filename", v.filename);
        }
      },
      part.value);
}

}  // namespace

void write_content_part_json(std::string& out, const ContentPart& part) {
  json::ObjectWriter obj(out);
  // type is written before the fields, so it always leads the object.
  json::write_entry_string(obj, "type", content_part_type(part));
  for_each_part_field(part, [&](std::string_view key, std::string_view value) {
    json::write_entry_string(obj, key, value);
  });
  obj.close();
}

void write_content_parts(std::string& out, std::span<const ContentPart> parts) {
  out.push_back('[');
  bool first = true;
  for (const ContentPart& part : parts) {
    // A comma goes before each part but the first.
    if (!first) out.push_back(',');
    first = false;
    write_content_part_json(out, part);
  }
  out.push_back(']');
}

void write_tool_call_json(std::string& out, const ToolCallV1& call) {
  json::ObjectWriter obj(out);
  json::write_entry_string(obj, "id", call.id);
  json::write_entry_string(obj, "name", call.name);
  json::write_entry_string(obj, "arguments", call.arguments);
  // Extensions are written only when present, so an empty map leaves no key.
  if (!call.extensions.empty()) json::write_entry_json_map(obj, "extensions", call.extensions);
  obj.close();
}

void write_entry_message_content(json::ObjectWriter& obj, std::string_view key,
                                 const std::optional<MessageContent>& content) {
  obj.key(key);
  // The value goes straight into the writer's buffer right after the key.
  std::string& out = obj.out();
  if (!content) {
    out.append("null");
  } else if (const MessageContent::Text* text = content->text()) {
    json::write_string(out, *text);
  } else {
    write_content_parts(out, *content->parts());
  }
}

void write_entry_tool_calls(json::ObjectWriter& obj, std::string_view key, std::span<const ToolCallV1> calls) {
  obj.key(key);
  std::string& out = obj.out();
  out.push_back('[');
  bool first = true;
  for (const ToolCallV1& call : calls) {
    if (!first) out.push_back(',');
    first = false;
    write_tool_call_json(out, call);
  }
  out.push_back(']');
}

json::Value content_part_to_value(const ContentPart& part) {
  json::Object object;
  object.set("type", json::Value(content_part_type(part)));
  // Fields get the same key names as the JSON writer through for_each_part_field.
  for_each_part_field(part, [&](std::string_view key, std::string_view value) {
    object.set(std::string(key), json::Value(value));
  });
  return json::Value(std::move(object));
}

}  // namespace korvel::contract
