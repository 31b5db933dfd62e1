/*
 * Reads contract records and tagged unions by walking field tables, either at a TextReader cursor
 * or over a buffered Node tree. A record is an object, where unknown keys are skipped and a
 * repeated known key is refused, or a positional array in table order. A seen bitmask tracks given
 * fields, and required fields are checked once the form ends. In text, a tagged union's tag is
 * read where it stands, the other members are buffered, and the chosen variant reads that buffer
 * as a tree. Text readers position their own errors, and tree errors stay unpositioned for an
 * enclosing reader.
 */
#include "korvel/contract/record_reader.h"

#include <limits>

#include "korvel/contract/messages.h"

namespace korvel::contract::reading {
namespace {

// The largest size_t is never a valid field, member or variant index, so it marks "not found" and
// "nothing to skip".
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Linear search by exact key; the returned index is also the field's bit in the seen mask.
std::size_t find_field(const RecordSpec& spec, std::string_view key) noexcept {
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (spec.fields[i].key == key) return i;
  return kNone;
}

// After an object form: the first required field not given, in declaration order.
ReadResult<void> check_missing(const RecordSpec& spec, std::uint64_t seen) {
  // The scan stops at the first required field without a bit. For example, a ToolCallV1 object
  // with only "id" reports `name`, not `arguments`.
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (spec.fields[i].presence == Presence::required && !(seen >> i & 1)) return fail(missing_field(spec.fields[i].key));
  return {};
}

// A positional form that ended before field `given`.
ReadResult<void> check_short(const RecordSpec& spec, std::size_t given) {
  // The scan starts at the first field not read, so optional or defaulted fields past the end are
  // allowed. For example, ToolCallV1 given as ["a"] reports index 1 with 4 elements expected.
  for (std::size_t i = given; i < spec.fields.size(); ++i)
    if (spec.fields[i].presence == Presence::required)
      return fail(record_too_short(i, spec.expecting, spec.fields.size()));
  return {};
}

// A repeated key, placed just after the key and the white space behind it:
// positioned here, so that the enclosing object does not consume a '}' that
// follows directly.
ReadError repeated_key(TextReader& in, std::string_view key) {
  // The key has been read but the colon has not; skipping white space places the error just before
  // the colon.
  ReadError e = duplicate_field(key);
  in.skip_ws();
  in.fix_position(e);
  return e;
}

ReadResult<void> object_fields_text(TextReader& in, const RecordSpec& spec, void* record) {
  std::uint64_t seen = 0;
  bool first = true;
  // Loops while another key follows and stops in front of the closing brace.
  while (KORVEL_TRY(in.next_key(first))) {
    const std::size_t i = find_field(spec, KORVEL_TRY(in.read_string()));
    if (i == kNone) {
      KORVEL_TRY(in.object_colon());
      KORVEL_TRY(in.skip_value());  // unknown key: syntax only, no nesting budget
      continue;
    }
    // The duplicate check comes before the colon is consumed, so a repeated key fails even when
    // its value would be malformed.
    if (seen >> i & 1) return fail(repeated_key(in, spec.fields[i].key));
    seen |= std::uint64_t{1} << i;
    KORVEL_TRY(in.object_colon());
    // The field's text reader writes into the untyped record through its member binding and
    // positions its own errors.
    KORVEL_TRY(spec.fields[i].text(in, record));
  }
  // Missing fields are checked only after the whole object, so a fault in any value is reported
  // before a missing field.
  return check_missing(spec, seen);
}

ReadResult<void> array_fields_text(TextReader& in, const RecordSpec& spec, void* record) {
  bool first = true;
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    // At most as many elements as fields are read, and any surplus is left for end_array in
    // read_record_text.
    if (!KORVEL_TRY(in.next_element(first))) return check_short(spec, i);
    KORVEL_TRY(spec.fields[i].text(in, record));
  }
  return {};
}

std::size_t variant_index(const TaggedSpec& spec, std::string_view tag) noexcept {
  for (std::size_t i = 0; i < spec.variants.size(); ++i)
    if (spec.variants[i].tag == tag) return i;
  return kNone;
}

// The tag value at the cursor: a string naming a variant.
ReadResult<std::size_t> tag_text(TextReader& in, const TaggedSpec& spec) {
  // In text a tag must be a string, so a number here is a type error; only tag_tree accepts an
  // index.
  if (in.skip_ws() != '"') return fail(invalid_type_here(in, msg::kExpectVariantIdentifier));
  const std::string_view tag = KORVEL_TRY(in.read_string());
  const std::size_t i = variant_index(spec, tag);
  if (i != kNone) return i;
  ReadError e = unknown_variant(tag, spec.names);
  // read_string has consumed the tag, so the error points just after the unknown tag string.
  in.fix_position(e);
  return fail(std::move(e));
}

// The tag value in a tree: a string naming a variant, or its index.
ReadResult<std::size_t> tag_tree(const Node& node, const TaggedSpec& spec) {
  if (node.kind == json::Kind::string) {
    const std::size_t i = variant_index(spec, node.string);
    if (i == kNone) return fail(unknown_variant(node.string, spec.names));
    return i;
  }
  if (node.kind == json::Kind::unsigned_int) {
    // The index must be below the variant count, so 6 fails against 6 variants. Negative and
    // floating tags fall through to the type error.
    if (node.number.u >= spec.variants.size()) return fail(variant_index_out_of_range(node.number.u, spec.variants.size()));
    return static_cast<std::size_t>(node.number.u);
  }
  return fail(invalid_type(found(node), msg::kExpectVariantIdentifier));
}

// Object form of a tagged union: the tag is read where it stands, every
// other member is buffered into `body` in text order.
ReadResult<std::size_t> tagged_object_text(TextReader& in, const TaggedSpec& spec, Buffer& buffer, Node& body) {
  body.kind = json::Kind::object;
  // Room for a few members up front; the vectors still grow if more arrive.
  body.keys.reserve(4);
  body.items.reserve(4);
  std::size_t variant = kNone;
  bool first = true;
  while (KORVEL_TRY(in.next_key(first))) {
    const std::string_view key = KORVEL_TRY(in.read_string());
    // The tag may stand anywhere among the members, and it is read at once instead of being
    // buffered.
    if (key == spec.tag_key) {
      if (variant != kNone) return fail(repeated_key(in, spec.tag_key));
      KORVEL_TRY(in.object_colon());
      variant = KORVEL_TRY(tag_text(in, spec));
      continue;
    }
    // Every other member, known or not, is kept in text order; read_record_body later ignores keys
    // that the variant does not have.
    body.keys.push_back(buffer.keep(key, in.text()));
    KORVEL_TRY(in.object_colon());
    body.items.push_back(KORVEL_TRY(buffer_value(in, buffer)));
  }
  // A missing tag is known only once the closing brace has been reached.
  if (variant == kNone) return fail(missing_field(spec.tag_key));
  return variant;
}

ReadResult<std::size_t> tagged_array_text(TextReader& in, const TaggedSpec& spec, Buffer& buffer, Node& body) {
  body.kind = json::Kind::array;
  bool first = true;
  // An empty array has no tag, so it is reported as the missing tag key.
  if (!KORVEL_TRY(in.next_element(first))) return fail(missing_field(spec.tag_key));
  const std::size_t variant = KORVEL_TRY(tag_text(in, spec));
  while (KORVEL_TRY(in.next_element(first))) body.items.push_back(KORVEL_TRY(buffer_value(in, buffer)));
  return variant;
}

}  // namespace

// Places an error that has no position yet. A following ']' is consumed, or a ',' plus the white
// space after it, and then the cursor position is fixed. Errors that already have a position are
// left alone.
void place_after_array(TextReader& in, ReadError& error) {
  if (error.positioned()) return;
  const int c = in.skip_ws();
  if (c == ']') {
    in.bump();
  } else if (c == ',') {
    in.bump();
    in.skip_ws();
  }
  in.fix_position(error);
}

// The object case places the error after a '}' that directly follows; any other character is left
// in place.
void place_after_object(TextReader& in, ReadError& error) {
  if (error.positioned()) return;
  if (in.skip_ws() == '}') in.bump();
  in.fix_position(error);
}

ReadResult<void> read_record_text(TextReader& in, const RecordSpec& spec, void* record) {
  const int c = in.skip_ws();
  if (c != '{' && c != '[') return fail(invalid_type_here(in, spec.expecting));
  // enter counts the nesting level and may refuse; leave is called only on the success paths.
  KORVEL_TRY(in.enter());
  in.bump();
  if (c == '{') {
    if (auto r = object_fields_text(in, spec, record); !r.ok()) {
      ReadError e = std::move(r).error();
      place_after_object(in, e);
      return fail(std::move(e));
    }
    in.leave();
    // read_record_text consumes the closing brace itself because object_fields_text stops in front
    // of it.
    in.bump();  // next_key stopped at '}'
    return {};
  }
  if (auto r = array_fields_text(in, spec, record); !r.ok()) {
    ReadError e = std::move(r).error();
    place_after_array(in, e);
    return fail(std::move(e));
  }
  in.leave();
  return in.end_array();  // a surplus element is "trailing characters"
}

// In an object, the member at body.skip (the tag) is passed over and unknown keys are ignored,
// while a repeated known key yields an unpositioned duplicate_field. In an array, the fields begin
// at body.first.
ReadResult<void> read_record_body(const BodyView& body, const RecordSpec& spec, void* record) {
  const Node& node = *body.node;
  if (node.kind == json::Kind::object) {
    std::uint64_t seen = 0;
    for (std::size_t m = 0; m < node.items.size(); ++m) {
      if (m == body.skip) continue;
      const std::size_t i = find_field(spec, node.keys[m]);
      if (i == kNone) continue;
      if (seen >> i & 1) return fail(duplicate_field(spec.fields[i].key));
      seen |= std::uint64_t{1} << i;
      KORVEL_TRY(spec.fields[i].tree(node.items[m], record));
    }
    return check_missing(spec, seen);
  }
  // given counts the elements after the tag. For example, ["t","a","b"] with first 1 gives 2.
  const std::size_t given = node.items.size() - body.first;
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    // Reaching the end before a field hands off to check_short, which accepts the short form if
    // every remaining field is optional or defaulted.
    if (i == given) return check_short(spec, i);
    KORVEL_TRY(spec.fields[i].tree(node.items[body.first + i], record));
  }
  // Extra elements are counted here only after every field has read cleanly. For example, 5
  // elements for ToolCallV1's 4 fields gives sequence_too_long(5, 4), whereas the text form
  // reports them through end_array.
  if (given > spec.fields.size()) return fail(sequence_too_long(given, spec.fields.size()));
  return {};
}

ReadResult<void> read_record_tree(const Node& node, const RecordSpec& spec, void* record) {
  if (node.kind != json::Kind::object && node.kind != json::Kind::array)
    return fail(invalid_type(found(node), spec.expecting));
  // A whole node is read with nothing skipped and its fields starting at element 0.
  return read_record_body(BodyView{&node}, spec, record);
}

ReadResult<void> read_tagged_text(TextReader& in, const TaggedSpec& spec, void* out) {
  const int c = in.skip_ws();
  if (c != '{' && c != '[') return fail(invalid_type_here(in, spec.expecting));
  KORVEL_TRY(in.enter());
  in.bump();
  // buffer and body stay alive until the variant body below has read them.
  Buffer buffer;
  Node body;
  // Both paths read the tag and buffer the rest, and they stop in front of the closing bracket.
  auto variant = c == '{' ? tagged_object_text(in, spec, buffer, body) : tagged_array_text(in, spec, buffer, body);
  if (!variant.ok()) {
    ReadError e = std::move(variant).error();
    if (c == '{') place_after_object(in, e); else place_after_array(in, e);
    return fail(std::move(e));
  }
  in.leave();
  in.bump();  // the closing bracket, where the member loop stopped
  // The body is read after the whole value: its errors are unpositioned and
  // placed by the enclosing reader.
  return spec.variants[*variant].body(BodyView{&body}, out);
}

ReadResult<void> read_tagged_tree(const Node& node, const TaggedSpec& spec, void* out) {
  if (node.kind == json::Kind::object) {
    std::size_t tag_at = kNone;
    std::size_t variant = kNone;
    for (std::size_t m = 0; m < node.items.size(); ++m) {
      // Every member is scanned, so a second tag key is caught even after a valid first one; each
      // tag value is checked as it is met.
      if (node.keys[m] != spec.tag_key) continue;
      if (tag_at != kNone) return fail(duplicate_field(spec.tag_key));
      tag_at = m;
      variant = KORVEL_TRY(tag_tree(node.items[m], spec));
    }
    if (tag_at == kNone) return fail(missing_field(spec.tag_key));
    // The tag member's index is passed as skip so that the body does not read it as a field.
    return spec.variants[variant].body(BodyView{&node, tag_at, 0}, out);
  }
  if (node.kind == json::Kind::array) {
    if (node.items.empty()) return fail(missing_field(spec.tag_key));
    const std::size_t variant = KORVEL_TRY(tag_tree(node.items[0], spec));
    // kNone skips no member, and first = 1 starts the body's fields after the tag.
    return spec.variants[variant].body(BodyView{&node, kNone, 1}, out);
  }
  return fail(invalid_type(found(node), spec.expecting));
}

// --- scalar kinds -----------------------------------------------------------

ReadResult<std::string> StringKind::text(TextReader& in) {
  // read_string yields a view, which is copied here into an owned string.
  if (in.skip_ws() != '"') return fail(invalid_type_here(in, msg::kExpectString));
  return std::string(KORVEL_TRY(in.read_string()));
}

ReadResult<std::string> StringKind::tree(const Node& node) {
  if (node.kind != json::Kind::string) return fail(invalid_type(found(node), msg::kExpectString));
  return take_string(node);
}

ReadResult<bool> BoolKind::text(TextReader& in) {
  const int c = in.skip_ws();
  // The first character picks the literal and read_literal checks the rest, so "tx" fails there. A
  // leading 'n' gets a type error that describes null.
  if (c != 't' && c != 'f') return fail(invalid_type_here(in, msg::kExpectBool));
  KORVEL_TRY(in.read_literal(c == 't' ? "true" : "false"));
  return c == 't';
}

ReadResult<bool> BoolKind::tree(const Node& node) {
  if (node.kind != json::Kind::boolean) return fail(invalid_type(found(node), msg::kExpectBool));
  return node.boolean;
}

namespace {

bool starts_number(int c) noexcept { return c == '-' || (c >= '0' && c <= '9'); }

// A negative integer is the right type but out of range, so it gets invalid_value; a float is the
// wrong type. For example, -1 gives invalid_value "integer `-1`" and 1.5 gives invalid_type.
ReadResult<std::uint64_t> to_u64(const json::Number& n) {
  switch (n.kind) {
    case json::Kind::unsigned_int: return n.u;
    case json::Kind::negative_int: return fail(invalid_value(Found::of(n), msg::kExpectU64));
    default: return fail(invalid_type(Found::of(n), msg::kExpectU64));
  }
}

ReadResult<std::int64_t> to_i64(const json::Number& n) {
  switch (n.kind) {
    case json::Kind::unsigned_int:
      // Only values above the int64 maximum fail, e.g. 9223372036854775808.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(invalid_value(Found::of(n), msg::kExpectI64));
      return static_cast<std::int64_t>(n.u);
    case json::Kind::negative_int: return n.i;
    default: return fail(invalid_type(Found::of(n), msg::kExpectI64));
  }
}

double to_f64(const json::Number& n) noexcept {
  switch (n.kind) {
    // Integers become doubles, and magnitudes beyond 2^53 round to the nearest double.
    case json::Kind::unsigned_int: return static_cast<double>(n.u);
    case json::Kind::negative_int: return static_cast<double>(n.i);
    default: return n.f;
  }
}

bool is_number(const Node& node) noexcept {
  return node.kind == json::Kind::unsigned_int || node.kind == json::Kind::negative_int ||
         node.kind == json::Kind::floating;
}

// Number fields from the text: range faults are placed just after the number.
template <class T>
ReadResult<T> number_text(TextReader& in, std::string_view expected, ReadResult<T> (*convert)(const json::Number&)) {
  if (!starts_number(in.skip_ws())) return fail(invalid_type_here(in, expected));
  // read_number has consumed the whole number, so a range fault is positioned right after it.
  auto r = convert(KORVEL_TRY(in.read_number()));
  if (!r.ok()) {
    ReadError e = std::move(r).error();
    in.fix_position(e);
    return fail(std::move(e));
  }
  return r;
}

}  // namespace

ReadResult<std::uint64_t> U64Kind::text(TextReader& in) { return number_text<std::uint64_t>(in, msg::kExpectU64, to_u64); }

ReadResult<std::uint64_t> U64Kind::tree(const Node& node) {
  if (!is_number(node)) return fail(invalid_type(found(node), msg::kExpectU64));
  return to_u64(node.number);
}

ReadResult<std::int64_t> I64Kind::text(TextReader& in) { return number_text<std::int64_t>(in, msg::kExpectI64, to_i64); }

ReadResult<std::int64_t> I64Kind::tree(const Node& node) {
  if (!is_number(node)) return fail(invalid_type(found(node), msg::kExpectI64));
  return to_i64(node.number);
}

// There is no range check here, so any JSON number becomes a double.
ReadResult<double> F64Kind::text(TextReader& in) {
  if (!starts_number(in.skip_ws())) return fail(invalid_type_here(in, msg::kExpectF64));
  return to_f64(KORVEL_TRY(in.read_number()));
}

ReadResult<double> F64Kind::tree(const Node& node) {
  if (!is_number(node)) return fail(invalid_type(found(node), msg::kExpectF64));
  return to_f64(node.number);
}

// Values are read as generic JSON, each member is added with append_unsorted, and finish_unsorted
// runs once all have been read.
ReadResult<json::Object> MapKind::text(TextReader& in) {
  if (in.skip_ws() != '{') return fail(invalid_type_here(in, msg::kExpectMap));
  KORVEL_TRY(in.enter());
  in.bump();
  json::Object map;
  bool first = true;
  while (KORVEL_TRY(in.next_key(first))) {
    std::string key(KORVEL_TRY(in.read_string()));
    KORVEL_TRY(in.object_colon());
    map.append_unsorted(std::move(key), KORVEL_TRY(in.read_value()));
  }
  map.finish_unsorted();
  in.leave();
  in.bump();  // next_key stopped at '}'
  return map;
}

ReadResult<json::Object> MapKind::tree(const Node& node) {
  if (node.kind != json::Kind::object) return fail(invalid_type(found(node), msg::kExpectMap));
  // The buffered object becomes a generic Value whose object is moved out; the kind check above is
  // what as_object relies on.
  json::Value value = node_to_value(node);
  return std::move(*value.as_object());
}

}  // namespace korvel::contract::reading
