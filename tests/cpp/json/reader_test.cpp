/*
 * Runs both generic readers, the owning tree from parse and the read-only Document, through one
 * parameterized suite, so every error text and position, the nesting budget, number classes,
 * escape decoding and the repeated-key rule must come out the same for both. Each reader is a
 * plain function returning a Read, paired with a name in GenericReader, and the fixture calls
 * whichever instance gtest supplies. TextReader is then tested on its own: skip_value checks
 * grammar with no nesting budget, and read_string hands back a view into the input when no escape
 * needs decoding.
 */
#include "korvel/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "korvel/json/document.h"
#include "korvel/json/writer.h"

namespace korvel::json {
namespace {

// The generic readers: the owning tree (parse) and the read-only document.
// Each gives what it read as an owning value, and its compact text written
// straight from what it read (the document writes its own slots).
struct Read {
  // Holds either the value read or the error that stopped the read.
  ReadResult<Value> value;
  // Stays empty when the read failed, so only the value's error is compared in that case.
  std::string written;
};

struct GenericReader {
  // Becomes the instance suffix in the test names, through the name generator given at
  // instantiation.
  const char* name;
  Read (*read)(std::string_view text);
};

Read by_tree(std::string_view text) {
  auto r = parse(text);
  // to_json runs only on success, because a failed result has no value to write.
  std::string written = r.ok() ? to_json(*r) : std::string();
  return Read{std::move(r), std::move(written)};
}

Read by_document(std::string_view text) {
  auto d = Document::parse(text);
  // A failed document read carries no value, so its error is moved into a failed
  // ReadResult<Value>, giving both readers the same Read shape.
  if (!d.ok()) return Read{fail(std::move(d).error()), std::string()};
  // Both fields come from the same root: to_value builds an owning tree for value checks, while
  // to_json(d->root()) exercises the document's own writer.
  return Read{d->root().to_value(), to_json(d->root())};
}

class GenericRead : public testing::TestWithParam<GenericReader> {
 protected:
  Read read(std::string_view text) const { return GetParam().read(text); }
  // Returns "<ok>" for a successful read, so a case expecting an error fails with a readable
  // mismatch instead of reading an error that isn't there.
  std::string parse_error(std::string_view text) const {
    auto r = read(text);
    return r.value.ok() ? "<ok>" : r.value.error().to_string();
  }
};

// Two instances, "tree" and "document", so each TEST_P below runs once per reader.
INSTANTIATE_TEST_SUITE_P(Readers, GenericRead,
                         testing::Values(GenericReader{"tree", by_tree}, GenericReader{"document", by_document}),
                         [](const testing::TestParamInfo<GenericReader>& info) { return std::string(info.param.name); });

TEST_P(GenericRead, SyntaxFaultsWithPositions) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("ab\)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[-", "EOF while parsing a value at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"0.5e309", "number out of range at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\x")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"NaN", "expected value at line 1 column 1"},
      {"[Infinity]", "expected value at line 1 column 2"},
      {"'a'", "expected value at line 1 column 1"},
      {"// c\n1", "expected value at line 1 column 1"},
  };
  // The input text is streamed with each failure, which identifies the case.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// A depth of 127 brackets passes. At 128 the error points at the 128th '[', the one that crosses
// the budget.
TEST_P(GenericRead, NestingBudgetAllows127Levels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(read(ok).value.ok());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
}

// Fails at the same column 128 as the 128-level case, so the error comes from the budget and not
// from the size of the text.
TEST_P(GenericRead, AMillionNestedArraysFailCleanly) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
}

// Taken together, the cases show the class rule. Integers that fit u64 are unsigned_int, and
// negative integers that fit i64 are negative_int. Everything else is floating: -0, any fraction
// or exponent, and integers one past either limit. Floating values are always written with ".0" or
// an exponent.
TEST_P(GenericRead, NumbersKeepTheirClass) {
  struct Case {
    std::string_view text;
    Kind kind;
    std::string_view written;
  } cases[] = {
      {"0", Kind::unsigned_int, "0"},
      {"18446744073709551615", Kind::unsigned_int, "18446744073709551615"},
      {"18446744073709551616", Kind::floating, "1.8446744073709552e+19"},
      {"-1", Kind::negative_int, "-1"},
      {"-9223372036854775808", Kind::negative_int, "-9223372036854775808"},
      {"-9223372036854775809", Kind::floating, "-9.223372036854776e+18"},
      {"-0", Kind::floating, "-0.0"},
      {"1e2", Kind::floating, "100.0"},
      {"1.5", Kind::floating, "1.5"},
      {"1E-2", Kind::floating, "0.01"},
      {"1e-400", Kind::floating, "0.0"},
      {"-1e-400", Kind::floating, "-0.0"},
      {"2.2250738585072014e-308", Kind::floating, "2.2250738585072014e-308"},
      {"4.9e-324", Kind::floating, "5e-324"},
      {"0.30000000000000004", Kind::floating, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    auto [r, written] = read(c.text);
    // The streamed message is built only when the assertion fails, so r.error() is never called on
    // a successful read.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->kind(), c.kind) << c.text;
    EXPECT_EQ(written, c.written) << c.text;
  }
}

TEST_P(GenericRead, StringsDecodeEveryEscape) {
  auto r = read(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac", "\ud83d\ude00", "plain é"])").value;
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const Array& a = *r->as_array();
  EXPECT_EQ(*a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(*a[1].as_string(), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(*a[2].as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(*a[3].as_string(), "plain \xC3\xA9");
}

// The second "b" replaces the first (3, not 1), and both the tree's writer and the document's own
// writer put keys in sorted order at every depth.
TEST_P(GenericRead, RepeatedKeysKeepTheLastValueAndKeysAreSorted) {
  auto [r, written] = read(R"({"b":1,"a":{"y":1,"x":2},"b":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_json(*r), R"({"a":{"x":2,"y":1},"b":3})");
  EXPECT_EQ(written, R"({"a":{"x":2,"y":1},"b":3})");
}

// A million levels pass here, although parse rejects the 128th level. The offset 2,000,000 is just
// past the last ']', so skip_value consumes neither the space nor the comma after the value.
TEST(SkipValue, ChecksGrammarWithoutTheNestingBudget) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']') + " ,";
  TextReader reader(deep);
  ASSERT_TRUE(reader.skip_value().ok());
  EXPECT_EQ(reader.offset(), 2'000'000u);

  struct Case {
    std::string_view text, error;
  } cases[] = {
      {R"({"a":[1,{"b":tru}]})", "expected ident at line 1 column 17"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[[", "EOF while parsing a list at line 1 column 2"},
      {R"("\q")", "invalid escape at line 1 column 3"},
  };
  // Each grammar fault gives the same message and position as a full parse of the same text.
  for (const auto& c : cases) {
    TextReader r(c.text);
    auto s = r.skip_value();
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().to_string(), c.error) << c.text;
  }
  // parse rejects exponents this large as out of range, but skip_value only checks the shape of
  // the number.
  TextReader big("1e999");
  EXPECT_TRUE(big.skip_value().ok());  // range is not grammar
}

TEST(ReadString, BorrowsPlainStringsFromTheInput) {
  const std::string text = R"("plain")";
  TextReader reader(text);
  auto s = reader.read_string();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "plain");
  // The view points one byte past the opening quote of the input, so a string without escapes is
  // borrowed rather than copied.
  EXPECT_EQ(s->data(), text.data() + 1);
}

}  // namespace
}  // namespace korvel::json
