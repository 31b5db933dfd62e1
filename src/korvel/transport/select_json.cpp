#include "korvel/transport/select_json.h"

#include <string>
#include <utility>

namespace korvel::transport {

namespace {

using json::ReadResult;
using json::TextReader;
using json::Value;

ReadResult<Value> read_members(TextReader& reader, std::span<const JsonSelect> select);

ReadResult<Value> read_nonempty(TextReader& reader) {
  KORVEL_TRY(reader.enter());
  reader.bump();
  bool first = true;
  bool any = false;
  while (KORVEL_TRY(reader.next_element(first))) {
    any = true;
    KORVEL_TRY(reader.skip_value_as_read());
  }
  reader.leave();
  KORVEL_TRY(reader.end_array());
  json::Array out;
  if (any) out.emplace_back();
  return Value(std::move(out));
}

ReadResult<Value> read_one(TextReader& reader, const JsonSelect& s) {
  const int c = reader.skip_ws();
  if (s.build == JsonSelect::Build::members && c == '{') return read_members(reader, s.children);
  if (s.build == JsonSelect::Build::nonempty && c == '[') return read_nonempty(reader);
  return reader.read_value();
}

// At '{': the selected members of the object.
ReadResult<Value> read_members(TextReader& reader, std::span<const JsonSelect> select) {
  KORVEL_TRY(reader.enter());
  reader.bump();
  json::Object out;
  bool first = true;
  while (KORVEL_TRY(reader.next_key(first))) {
    const std::string_view key = KORVEL_TRY(reader.read_string());
    const JsonSelect* wanted = nullptr;
    for (const JsonSelect& s : select) {
      if (s.key == key) wanted = &s;
    }
    if (wanted == nullptr) {
      KORVEL_TRY(reader.object_colon());
      KORVEL_TRY(reader.skip_value_as_read());
      continue;
    }
    std::string owned(key);
    KORVEL_TRY(reader.object_colon());
    out.set(std::move(owned), KORVEL_TRY(read_one(reader, *wanted)));
  }
  reader.leave();
  KORVEL_TRY(reader.end_object());
  return Value(std::move(out));
}

}  // namespace

json::ReadResult<json::Value> read_selected_json(std::string_view text, std::span<const JsonSelect> select) {
  const std::size_t start = text.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos || text[start] != '{') return json::parse(text);
  TextReader reader(text);
  reader.set_offset(start);
  Value out = KORVEL_TRY(read_members(reader, select));
  KORVEL_TRY(reader.end_document());
  return out;
}

}  // namespace korvel::transport
