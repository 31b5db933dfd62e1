// The typed readers' error builders: whole texts, and where a positioned one
// is placed.
#include "korvel/json/read_errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace korvel::json {
namespace {

using What = Found::What;

TEST(ReadErrors, BuildersGiveWholeUnpositionedTexts) {
  // unknown_variant words its list by count: one name gives "expected `a`", two give "`a` or `b`",
  // three or more give "one of" followed by a comma list.
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  struct Case {
    ReadError error;
    std::string_view text;
  } cases[] = {
      {invalid_type(Found{}, "u64"), "invalid type: null, expected u64"},
      {invalid_type(Found{What::boolean, true, 0, 0, 0.0, {}}, "a string"),
       "invalid type: boolean `true`, expected a string"},
      {invalid_type(Found{What::boolean, false, 0, 0, 0.0, {}}, "x"), "invalid type: boolean `false`, expected x"},
      {invalid_type(Found{What::unsigned_int, false, 18446744073709551615u, 0, 0.0, {}}, "x"),
       "invalid type: integer `18446744073709551615`, expected x"},
      {invalid_value(Found{What::negative_int, false, 0, -5, 0.0, {}}, "u64"),
       "invalid value: integer `-5`, expected u64"},
      {invalid_type(Found{What::floating, false, 0, 0, 1e300, {}}, "x"),
       "invalid type: floating point `1e+300`, expected x"},
      {invalid_type(Found{What::floating, false, 0, 0, std::numeric_limits<double>::quiet_NaN(), {}}, "x"),
       "invalid type: floating point `null`, expected x"},
      {invalid_type(Found::text("a\"\n\x01"), "x"), "invalid type: string \"a\\\"\\n\\u{1}\", expected x"},
      {invalid_type(Found::of_what(What::sequence), "x"), "invalid type: sequence, expected x"},
      {invalid_value(Found::of_what(What::map), "x"), "invalid value: map, expected x"},
      {missing_field("model"), "missing field `model`"},
      {duplicate_field("role"), "duplicate field `role`"},
      {record_too_short(0, "struct T", 1), "invalid length 0, expected struct T with 1 element"},
      {record_too_short(2, "struct T", 15), "invalid length 2, expected struct T with 15 elements"},
      {sequence_too_long(2, 1), "invalid length 2, expected 1 element in sequence"},
      {sequence_too_long(5, 4), "invalid length 5, expected 4 elements in sequence"},
      {unknown_variant("x", one), "unknown variant `x`, expected `a`"},
      {unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`"},
      {unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`"},
      {variant_index_out_of_range(7, 6), "invalid value: integer `7`, expected variant index 0 <= i < 6"},
      {no_untagged_match("ToolChoiceV1"), "data did not match any variant of untagged enum ToolChoiceV1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message, c.text);
    // Builders carry no line or column; positioned() is false for every one of them.
    EXPECT_FALSE(c.error.positioned()) << c.text;
  }
}

// Found::of reads the kind from a generic value; -0.0 keeps its sign and its ".0".
TEST(ReadErrors, FoundOfAGenericValue) {
  struct Case {
    Value value;
    std::string_view described;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value::from_u64(5), "integer `5`"},
      {Value::from_i64(-5), "integer `-5`"},
      {Value::from_f64(-0.0), "floating point `-0.0`"},
      {Value("s\t"), "string \"s\\t\""},
      {Value(Array{}), "sequence"},
      {Value(Object{}), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(Found::of(c.value)), c.described);
}

// invalid_type_here consumes a scalar and leaves the offset just after it: "  5 ," stops at 3,
// before the space and comma. For an array or object it skips leading whitespace and stops at the
// bracket, " [1]" at 1. Malformed input yields the reader's own fault instead, so "x" reports
// column 1 while the offset stays at 0.
TEST(ReadErrors, InvalidTypeHereConsumesScalarsAndStopsAtBrackets) {
  struct Case {
    std::string_view text, error;
    std::size_t offset;
  } cases[] = {
      {"  5 ,", "invalid type: integer `5`, expected x at line 1 column 3", 3},
      {"true,", "invalid type: boolean `true`, expected x at line 1 column 4", 4},
      {"null", "invalid type: null, expected x at line 1 column 4", 4},
      {R"("a\nb")", "invalid type: string \"a\\nb\", expected x at line 1 column 6", 6},
      {" [1]", "invalid type: sequence, expected x at line 1 column 1", 1},
      {"{}", "invalid type: map, expected x at line 1 column 0", 0},
      {"", "EOF while parsing a value at line 1 column 0", 0},
      {"x", "expected value at line 1 column 1", 0},
      {"nul", "EOF while parsing a value at line 1 column 3", 3},
      {"1e999", "number out of range at line 1 column 5", 5},
  };
  for (const auto& c : cases) {
    TextReader in(c.text);
    EXPECT_EQ(invalid_type_here(in, "x").to_string(), c.error) << c.text;
    // The offset is checked as well as the text, since it fixes where reading resumes after the
    // error.
    EXPECT_EQ(in.offset(), c.offset) << c.text;
  }
}

}  // namespace
}  // namespace korvel::json
