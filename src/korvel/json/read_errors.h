// Error texts of the typed readers (the contract's record readers, the
// metering readers of generic values), built only on the failure path.
//
// Errors made here carry no position (line 0) unless stated: the reader that
// reads the enclosing value from the text positions them (fix_position, or
// the contract's place_after_array / place_after_object). Pure functions;
// the returned errors own their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvel/json/reader.h"
#include "korvel/json/value.h"

namespace korvel::json {

// What was found where something else was expected.
struct Found {
  enum class What : std::uint8_t { null, boolean, unsigned_int, negative_int, floating, string, sequence, map };
  What what = What::null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string_view string;  // a view into the value found

  static Found of(const Number& number) noexcept;
  static Found of(const Value& value) noexcept;
  static Found text(std::string_view s) noexcept { return Found{What::string, false, 0, 0, 0.0, s}; }
  static Found of_what(What what) noexcept { return Found{what, false, 0, 0, 0.0, {}}; }
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"" (with Rust-style debug escapes), "sequence" or "map".
std::string describe(const Found& found);

// "invalid type: <found>, expected <expected>".
ReadError invalid_type(const Found& found, std::string_view expected);
// "invalid value: <found>, expected <expected>".
ReadError invalid_value(const Found& found, std::string_view expected);
// "missing field `key`".
ReadError missing_field(std::string_view key);
// "duplicate field `key`".
ReadError duplicate_field(std::string_view key);
// "invalid length N, expected <expected> with K elements" (record too short).
ReadError record_too_short(std::size_t index, std::string_view expected, std::size_t fields);
// "invalid length T, expected K elements in sequence" (buffered record too long).
ReadError sequence_too_long(std::size_t given, std::size_t fields);
// "unknown variant `v`, expected `a`", "... `a` or `b`", or "... one of `a`,
// `b`, `c`" for three names or more.
ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> names);
// "invalid value: integer `I`, expected variant index 0 <= i < N".
ReadError variant_index_out_of_range(std::uint64_t index, std::size_t variants);
// "data did not match any variant of untagged enum Name".
ReadError no_untagged_match(std::string_view name);

// The invalid-type error for the value at the cursor, positioned: a scalar is
// consumed and the error placed just after it; an array or object is not
// consumed and the error placed at its bracket. A syntax fault inside the
// scalar, or the end of the text, is reported instead.
ReadError invalid_type_here(TextReader& in, std::string_view expected);

}  // namespace korvel::json
