#include "korvel/contract/read_errors.h"

#include <array>
#include <string>

#include "korvel/contract/messages.h"
#include "korvel/json/messages.h"
#include "korvel/json/writer.h"

namespace korvel::contract::reading {
namespace {

struct Range {
  std::uint32_t first, last;
};

// Characters a found string shows as \u{h}, following Rust's debug form of
// strings: controls, separators other than the space, format characters,
// private use, noncharacters and the main blocks of combining marks.
constexpr Range kEscapedRanges[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0xE0000, 0xE01EF}, {0xF0000, 0x10FFFF},
};

// A linear scan of the ranges; the first range holding cp decides.
bool shown_escaped(std::uint32_t cp) noexcept {
  for (const Range& r : kEscapedRanges)
    if (cp >= r.first && cp <= r.last) return true;
  // Covers code points past the table: keeping bits 1 to 15 turns any value ending in FFFE or FFFF
  // into 0xFFFE, e.g. 0x1FFFF & 0xFFFE = 0xFFFE.
  return (cp & 0xFFFE) == 0xFFFE;  // noncharacters of every plane
}

// Decodes one code point of valid UTF-8 at s[i]; advances i.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  // The lead byte picks the length, and each branch first checks that its continuation bytes lie
  // inside s. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  std::uint32_t cp;
  std::size_t len;
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
  } else if (b0 < 0xE0 && i + 1 < s.size()) {
    cp = ((b0 & 0x1Fu) << 6) | cont(1);
    len = 2;
  } else if (b0 < 0xF0 && i + 2 < s.size()) {
    cp = ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
    len = 3;
  } else if (i + 3 < s.size()) {
    cp = ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    len = 4;
  } else {
    cp = 0xFFFD;  // not reached for valid UTF-8
    len = 1;
  }
  i += len;
  return cp;
}

void append_debug_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const std::uint32_t cp = next_code_point(s, i);
    // The short escapes are tried before the range table; '"' and '\\' are in no range, so without
    // these cases they would be copied unescaped.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    // The original bytes from start to i are copied, so a multi-byte character passes through
    // unchanged.
    if (!shown_escaped(cp)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    out += "\\u{";
    bool digits = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned nibble = (cp >> shift) & 0xF;
      if (nibble != 0 || digits || shift == 0) {
        out.push_back(kHex[nibble]);
        digits = true;
      }
    }
    out.push_back('}');
  }
  out.push_back('"');
}

// The two zeros leave the position unset; callers place it with fix_position or leave it to an
// enclosing reader.
json::ReadError error(std::string text) { return json::ReadError{std::move(text), 0, 0}; }

}  // namespace

// Scalars keep their value for the message; arrays and objects keep only their kind.
Found Found::of(const Node& node) noexcept {
  switch (node.kind) {
    case json::Kind::null: return Found{};
    case json::Kind::boolean: return Found{What::boolean, node.boolean, 0, 0, 0.0, {}};
    case json::Kind::unsigned_int:
    case json::Kind::negative_int:
    case json::Kind::floating: return of(node.number);
    case json::Kind::string: return text(node.string);
    case json::Kind::array: return Found{What::sequence, false, 0, 0, 0.0, {}};
    case json::Kind::object: return Found{What::map, false, 0, 0, 0.0, {}};
  }
  return Found{};
}

// Any kind other than the two integer kinds is taken as floating.
Found Found::of(const json::Number& number) noexcept {
  switch (number.kind) {
    case json::Kind::unsigned_int: return Found{What::unsigned_int, false, number.u, 0, 0.0, {}};
    case json::Kind::negative_int: return Found{What::negative_int, false, 0, number.i, 0.0, {}};
    default: return Found{What::floating, false, 0, 0, number.f, {}};
  }
}

// out is filled only by the floating and string cases, which build their text in parts; the others
// return a literal or a short join.
std::string describe(const Found& found) {
  std::string out;
  switch (found.what) {
    case Found::What::null: return "null";
    case Found::What::boolean: return found.boolean ? "boolean `true`" : "boolean `false`";
    case Found::What::unsigned_int: return "integer `" + std::to_string(found.u) + "`";
    case Found::What::negative_int: return "integer `" + std::to_string(found.i) + "`";
    case Found::What::floating:
      out = "floating point `";
      json::write_f64(out, found.f);
      out.push_back('`');
      return out;
    case Found::What::string:
      out = "string ";
      append_debug_string(out, found.string);
      return out;
    case Found::What::sequence: return "sequence";
    case Found::What::map: return "map";
  }
  return out;
}

// Used for a value of the wrong kind; invalid_value below serves a value of the right kind but out
// of range, such as a negative number for a u64 field.
json::ReadError invalid_type(const Found& found, std::string_view expected) {
  std::string text(msg::kInvalidType);
  text += describe(found);
  text += msg::kExpected;
  text += expected;
  return error(std::move(text));
}

json::ReadError invalid_value(const Found& found, std::string_view expected) {
  std::string text(msg::kInvalidValue);
  text += describe(found);
  text += msg::kExpected;
  text += expected;
  return error(std::move(text));
}

json::ReadError missing_field(std::string_view key) {
  std::string text(msg::kMissingField);
  text += key;
  text.push_back('`');
  return error(std::move(text));
}

json::ReadError duplicate_field(std::string_view key) {
  std::string text(msg::kDuplicateField);
  text += key;
  text.push_back('`');
  return error(std::move(text));
}

// index is the position of the first missing required field and fields is the record's full field
// count. For example, index 1 with fields 4 ends with " with 4 elements", and fields 1 gives "
// element".
json::ReadError record_too_short(std::size_t index, std::string_view expected, std::size_t fields) {
  std::string text(msg::kInvalidLength);
  text += std::to_string(index);
  text += msg::kExpected;
  text += expected;
  text += " with ";
  text += std::to_string(fields);
  text += fields == 1 ? " element" : " elements";
  return error(std::move(text));
}

// given is the number of elements supplied, and fields is the number the record can take.
json::ReadError sequence_too_long(std::size_t given, std::size_t fields) {
  std::string text(msg::kInvalidLength);
  text += std::to_string(given);
  text += msg::kExpected;
  text += std::to_string(fields);
  text += fields == 1 ? " element in sequence" : " elements in sequence";
  return error(std::move(text));
}

// The name list reads `a` for one name, `a` or `b` for two, and "one of `a`, `b`, `c`" for more.
json::ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
  std::string text(msg::kUnknownVariant);
  text += variant;
  text += "`";
  text += msg::kExpected;
  auto quoted = [&](std::string_view name) {
    text.push_back('`');
    text += name;
    text.push_back('`');
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    text += " or ";
    quoted(names[1]);
  } else {
    text += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) text += ", ";
      quoted(names[i]);
    }
  }
  return error(std::move(text));
}

// The index is reported as an unsigned integer of the wrong value, with the variant count appended
// to the expectation text.
json::ReadError variant_index_out_of_range(std::uint64_t index, std::size_t variants) {
  std::string expected(msg::kExpectVariantIndex);
  expected += std::to_string(variants);
  return invalid_value(Found{Found::What::unsigned_int, false, index, 0, 0.0, {}}, expected);
}

json::ReadError no_untagged_match(std::string_view name) {
  std::string text(msg::kNoUntaggedMatch);
  text += name;
  return error(std::move(text));
}

// The offending token is read so that the message can show its value, and the error is then
// positioned just after it. For '[' and '{' only the kind is noted and nothing is consumed.
json::ReadError invalid_type_here(json::TextReader& in, std::string_view expected) {
  const int c = in.skip_ws();
  Found found;
  switch (c) {
    // -1 is the end of input, which gets its own end-of-file error instead of a type error.
    case -1: return in.peek_error(json::msg::kEofValue);
    case 'n':
    case 't':
    case 'f': {
      const std::string_view literal = c == 'n' ? "null" : c == 't' ? "true" : "false";
      if (auto r = in.read_literal(literal); !r.ok()) return std::move(r).error();
      // For null, found stays default-constructed, which is the same value Found::of gives a null
      // node.
      if (c != 'n') found = Found{Found::What::boolean, c == 't', 0, 0, 0.0, {}};
      break;
    }
    case '"': {
      auto r = in.read_string();
      if (!r.ok()) return std::move(r).error();
      found = Found::text(*r);
      break;
    }
    case '[': found.what = Found::What::sequence; break;
    case '{': found.what = Found::What::map; break;
    default: {
      // A character that can start no JSON value is a syntax error, not a type error.
      if (c != '-' && (c < '0' || c > '9')) return in.peek_error(json::msg::kExpectedValue);
      auto r = in.read_number();
      if (!r.ok()) return std::move(r).error();
      found = Found::of(*r);
      break;
    }
  }
  // The cursor now stands after any token that was read, so the type error points past the
  // offending value.
  json::ReadError e = invalid_type(found, expected);
  in.fix_position(e);
  return e;
}

}  // namespace korvel::contract::reading
