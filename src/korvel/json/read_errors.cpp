/*
 * Builds the message of each typed-reader failure by joining fixed prefixes from msg with a phrase
 * that describes what was found, and returns it as a ReadError with line and column left at 0.
 * Found records the offending value, taken from a parsed Number, from a generic Value or straight
 * from the text cursor, and describe turns it into that phrase. invalid_type and invalid_value put
 * the phrase between their prefix and the expected text. Only invalid_type_here gives its error a
 * position: it consumes the scalar at the cursor and then calls fix_position.
 */
#include "korvel/json/read_errors.h"

#include <string>
#include <utility>

#include "korvel/base/debug_quote.h"
#include "korvel/json/messages.h"
#include "korvel/json/writer.h"

namespace korvel::json {
namespace {

// Line and column 0 leave positioned() false, so a later fix_position or error_at call in the
// enclosing reader can still place the error.
ReadError error(std::string text) { return ReadError{std::move(text), 0, 0}; }

}  // namespace

// A Number holds only the two integer kinds or a float, so every other kind is described as
// floating.
Found Found::of(const Number& number) noexcept {
  switch (number.kind) {
    case Kind::unsigned_int: return Found{What::unsigned_int, false, number.u, 0, 0.0, {}};
    case Kind::negative_int: return Found{What::negative_int, false, 0, number.i, 0.0, {}};
    default: return Found{What::floating, false, 0, 0, number.f, {}};
  }
}

// Arrays and objects record only their kind, so describe never walks their contents. The final
// return is reached only for a kind outside the enumerators.
Found Found::of(const Value& value) noexcept {
  switch (value.kind()) {
    case Kind::null: return Found{};
    case Kind::boolean: return Found{What::boolean, *value.as_bool(), 0, 0, 0.0, {}};
    case Kind::unsigned_int: return Found{What::unsigned_int, false, value.u64_unchecked(), 0, 0.0, {}};
    case Kind::negative_int: return Found{What::negative_int, false, 0, value.neg_unchecked(), 0.0, {}};
    case Kind::floating: return Found{What::floating, false, 0, 0, value.f64_unchecked(), {}};
    // The string view refers to the Value's text, so the Found must not outlive the value it came
    // from.
    case Kind::string: return text(*value.as_string());
    case Kind::array: return of_what(What::sequence);
    case Kind::object: return of_what(What::map);
  }
  return Found{};
}

// Floats go through write_f64 so the number reads as the writer would print it. Strings get debug
// quoting, so control characters and quotes show escaped.
std::string describe(const Found& found) {
  std::string out;
  switch (found.what) {
    case Found::What::null: return "null";
    case Found::What::boolean: return found.boolean ? "boolean `true`" : "boolean `false`";
    case Found::What::unsigned_int: return "integer `" + std::to_string(found.u) + "`";
    case Found::What::negative_int: return "integer `" + std::to_string(found.i) + "`";
    case Found::What::floating:
      out = "floating point `";
      write_f64(out, found.f);
      out.push_back('`');
      return out;
    case Found::What::string:
      out = "string ";
      append_debug_quoted(out, found.string);
      return out;
    case Found::What::sequence: return "sequence";
    case Found::What::map: return "map";
  }
  return out;
}

ReadError invalid_type(const Found& found, std::string_view expected) {
  std::string text(msg::kInvalidType);
  text += describe(found);
  text += msg::kExpected;
  text += expected;
  return error(std::move(text));
}

ReadError invalid_value(const Found& found, std::string_view expected) {
  std::string text(msg::kInvalidValue);
  text += describe(found);
  text += msg::kExpected;
  text += expected;
  return error(std::move(text));
}

ReadError missing_field(std::string_view key) {
  std::string text(msg::kMissingField);
  text += key;
  text.push_back('`');
  return error(std::move(text));
}

ReadError duplicate_field(std::string_view key) {
  std::string text(msg::kDuplicateField);
  text += key;
  text.push_back('`');
  return error(std::move(text));
}

// Worked example: index 1, expected "struct P", fields 2 give kInvalidLength, then "1", kExpected,
// and "struct P with 2 elements". Only fields == 1 takes the singular.
ReadError record_too_short(std::size_t index, std::string_view expected, std::size_t fields) {
  std::string text(msg::kInvalidLength);
  text += std::to_string(index);
  text += msg::kExpected;
  text += expected;
  text += " with ";
  text += std::to_string(fields);
  text += fields == 1 ? " element" : " elements";
  return error(std::move(text));
}

ReadError sequence_too_long(std::size_t given, std::size_t fields) {
  std::string text(msg::kInvalidLength);
  text += std::to_string(given);
  text += msg::kExpected;
  text += std::to_string(fields);
  text += fields == 1 ? " element in sequence" : " elements in sequence";
  return error(std::move(text));
}

// With an empty names span the last branch runs and writes "one of " followed by no names.
ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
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

// Reuses invalid_value with an unsigned Found, so the text reads "invalid value: integer `I`,
// expected ..." with kExpectVariantIndex and the count appended.
ReadError variant_index_out_of_range(std::uint64_t index, std::size_t variants) {
  std::string expected(msg::kExpectVariantIndex);
  expected += std::to_string(variants);
  return invalid_value(Found{Found::What::unsigned_int, false, index, 0, 0.0, {}}, expected);
}

ReadError no_untagged_match(std::string_view name) {
  std::string text(msg::kNoUntaggedMatch);
  text += name;
  return error(std::move(text));
}

// Reads just far enough to describe the value. Scalars are consumed, so fix_position places the
// error after them. For '[' and '{' the cursor is not moved, so the error sits at the bracket. A
// failed literal, string or number returns that syntax error in its place.
ReadError invalid_type_here(TextReader& in, std::string_view expected) {
  const int c = in.skip_ws();
  Found found;
  switch (c) {
    case -1: return in.peek_error(msg::kEofValue);
    case 'n':
    case 't':
    case 'f': {
      const std::string_view literal = c == 'n' ? "null" : c == 't' ? "true" : "false";
      if (auto r = in.read_literal(literal); !r.ok()) return std::move(r).error();
      // For 'n' the default Found stays null, so only the two booleans need setting.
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
      // A byte that cannot start any value is reported as kExpectedValue, placed just after that
      // byte.
      if (c != '-' && (c < '0' || c > '9')) return in.peek_error(msg::kExpectedValue);
      auto r = in.read_number();
      if (!r.ok()) return std::move(r).error();
      found = Found::of(*r);
      break;
    }
  }
  // invalid_type leaves the error unpositioned, so the cursor's current offset becomes its
  // position.
  ReadError e = invalid_type(found, expected);
  in.fix_position(e);
  return e;
}

}  // namespace korvel::json
