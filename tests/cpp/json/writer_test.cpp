/*
 * Checks the writers' text: float layout against fixed cases and a to_chars reference, integers
 * against std::to_string, and string escaping against a byte-by-byte reference. Beyond those it
 * covers key sorting in whole values, to_json over large values and several threads, the
 * ObjectWriter entry helpers, and float round trips through parse. The two reference routines
 * (reference_f64 and the escaping lambda) are the expected text for hundreds of thousands of
 * random inputs.
 */
#include "korvel/json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvel/json/reader.h"

namespace korvel::json {
namespace {

// Writes into a fresh string, so the result is the float text alone.
std::string f64(double v) {
  std::string out;
  write_f64(out, v);
  return out;
}

// Decimal exponents from -5 to 15 use positional form with at least one fraction digit. Any other
// exponent uses d.ddde±N with no padding. For example, 1e15 is "1000000000000000.0" while 1e16 is
// "1e+16", and 0.00001 stays positional while 1e-6 does not. NaN and both infinities become
// "null".
TEST(WriteF64, ShortestDigitsWithFixedSwitchPoints) {
  struct Case {
    double value;
    std::string_view text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {12.5, "12.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {2.5e-8, "2.5e-8"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.001, "0.001"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {999999999999999.9, "999999999999999.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64(c.value), c.text) << c.text;
}

// Integers against std::to_string at every digit-count boundary, both ends
// of both ranges, and random values of every length.
TEST(WriteInteger, SameTextAsToString) {
  std::vector<std::uint64_t> values = {0, UINT64_MAX, UINT64_MAX - 1};
  std::uint64_t p = 1;
  // p runs 1, 10, …, 10^19, adding p-1, p and p+1 at each digit-count step of u64; at p = 1 this
  // gives 0, 1 and 2.
  for (int d = 0; d < 20; ++d, p *= 10)
    for (std::uint64_t v : {p - 1, p, p + 1}) values.push_back(v);
  std::mt19937_64 rng(9);
  // Shifting right by a random 0 to 63 bits yields values of every bit length, and so of every
  // digit count.
  for (int i = 0; i < 20000; ++i) values.push_back(rng() >> (rng() % 64));
  for (std::uint64_t v : values) {
    // The "x" prefix checks that the writers append rather than overwrite.
    std::string out = "x";
    write_u64(out, v);
    ASSERT_EQ(out, "x" + std::to_string(v));
    // The same bits read as signed, so values above INT64_MAX test negatives; UINT64_MAX, for
    // example, gives -1.
    const auto i = static_cast<std::int64_t>(v);
    out = "x";
    write_i64(out, i);
    ASSERT_EQ(out, "x" + std::to_string(i));
  }
}

TEST(WriteString, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", R"("")"},
      {"a\tb\nc\x01", R"("a\tb\nc\u0001")"},
      {"\x08\x0C\x0D\x1F", R"("\b\f\r\u001f")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\x7F/\xC3\xA9\xE2\x80\xA8", "\"\x7F/\xC3\xA9\xE2\x80\xA8\""},
      {std::string_view("\0x", 2), R"("\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(WriteValue, SortsKeysAtEveryDepthAndKeepsNumberClasses) {
  Object inner;
  inner.set("z", Value::from_f64(1e2));
  inner.set("a", Value::from_i64(-7));
  Object outer;
  outer.set("b", Value(true));
  outer.set("a", Value(std::move(inner)));
  outer.set("B", Value(Array{Value(), Value::from_u64(UINT64_MAX), Value("x")}));
  // 1e2 stored as f64 is written "100.0", while the i64 -7 and UINT64_MAX stay integers.
  EXPECT_EQ(to_json(Value(std::move(outer))), R"({"B":[null,18446744073709551615,"x"],"a":{"a":-7,"z":100.0},"b":true})");
  // Keys compare as unsigned bytes: a UTF-8 lead byte sorts after every ASCII key.
  Object bytes;
  bytes.set("\xc3\xa9", Value::from_u64(1));
  bytes.set("ab", Value::from_u64(2));
  bytes.set("a", Value::from_u64(3));
  EXPECT_EQ(to_json(Value(std::move(bytes))), "{\"a\":3,\"ab\":2,\"\xc3\xa9\":1}");
  EXPECT_EQ(to_json(Value(Object{})), "{}");
  EXPECT_EQ(to_json(Value(Array{})), "[]");
}

// A value whose text runs over many of the new-document blocks: pieces of
// every size around the block ends, a string longer than a block, and one
// whose escapes outgrow a block midway. to_json gives the same text as
// appending to a buffer, call after call and on several threads at once
// (each reuses its own spare blocks).
Value large_mixed_value() {
  // A fixed seed makes the value the same on every run.
  std::mt19937 rng(11);
  Array items;
  for (int i = 0; i < 6000; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 90);
    for (int k = 0; k < len; ++k) s += (rng() % 16 == 0) ? '\n' : static_cast<char>('a' + rng() % 26);
    Object o;
    o.set("s", Value(std::move(s)));
    o.set("f", Value::from_f64(static_cast<double>(rng() % 100000) / 997.0));
    o.set("n", Value::from_i64(static_cast<std::int64_t>(rng()) - (1 << 30)));
    items.push_back(Value(std::move(o)));
    // A 150,000-byte plain string, longer than a block.
    if (i == 2000) items.push_back(Value(std::string(150000, 'x')));
    if (i == 4000) items.push_back(Value(std::string(40000, '\x01')));
  }
  return Value(Object{{"items", Value(std::move(items))}, {"tail", Value("end")}});
}

TEST(WriteValue, NewDocumentsOverManyBlocksReadAsAppendedOnes) {
  const Value value = large_mixed_value();
  std::string appended = "prefix";
  write_value(appended, value);
  // Drops the six-byte "prefix", leaving the text that write_value appended.
  const std::string expected = appended.substr(6);
  // Over 512 KiB of text.
  ASSERT_GT(expected.size(), std::size_t{512} << 10);
  // Three rounds, so each later call runs after earlier ones have finished with their blocks.
  for (int round = 0; round < 3; ++round) ASSERT_EQ(to_json(value), expected);
  auto back = parse(expected);
  ASSERT_TRUE(back.ok());
  // Reading the text back gives an equal value, so strings and floats written across block ends
  // survive intact.
  EXPECT_EQ(*back, value);

  std::vector<std::thread> threads;
  std::vector<int> same(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes only its own slot, and the bool adds 1 per matching round, so every
      // slot should reach 3.
      for (int round = 0; round < 3; ++round) same[static_cast<std::size_t>(t)] += to_json(value) == expected;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(same, std::vector<int>(4, 3));
}

TEST(ObjectWriter, EntriesInCallOrderWithoutSpaces) {
  std::string out = new_document_buffer();
  // A new document buffer starts with at least 128 bytes reserved.
  EXPECT_GE(out.capacity(), 128u);
  ObjectWriter obj(out);
  write_entry_string(obj, "type", "text");
  // An absent optional writes its key with null, as does the NaN below.
  write_entry_opt_string(obj, "id", std::nullopt);
  write_entry_u32(obj, "index", 3);
  write_entry_opt_u16(obj, "http_status", 429);
  write_entry_opt_f64(obj, "t", std::nan(""));
  write_entry_bool(obj, "ok", false);
  write_entry_opt_bool(obj, "r", true);
  // An empty map is written "{}" and the empty list below "[]".
  write_entry_json_map(obj, "extensions", Object{});
  const std::string aliases[] = {"a", "b"};
  write_entry_string_list(obj, "aliases", aliases);
  write_entry_string_list(obj, "none", {});
  write_entry_u64(obj, "big", UINT64_MAX);
  // close writes the closing brace, and entries appear in call order with no spaces.
  obj.close();
  EXPECT_EQ(out,
            R"({"type":"text","id":null,"index":3,"http_status":429,"t":null,"ok":false,"r":true,)"
            R"("extensions":{},"aliases":["a","b"],"none":[],"big":18446744073709551615})");
}

// Shortest digits still read back to the identical double, including the smallest subnormal and
// the largest finite value.
TEST(RoundTrip, FloatsReadBackExactly) {
  const double values[] = {0.1, 1.0 / 3.0, 6.02214076e23, 1e-300, 123.456, 5e-324, 1.7976931348623157e308};
  for (double v : values) {
    auto r = parse(f64(v));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->as_f64(), v);
  }
}

// The float text by the plain route: the shortest round-trip digits from
// std::to_chars, laid out by the positional and exponent rules.
std::string reference_f64(double v) {
  // Non-finite values and both zeros are handled first, since to_chars gives them no digits and
  // exponent to lay out.
  if (!std::isfinite(v)) return "null";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  char sci[32];
  // Scientific to_chars gives the shortest round-trip digits as "d.ddde±XX"; for example, 123.456
  // gives "1.23456e+02".
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  const std::size_t e = text.find('e');
  std::string out = v < 0 ? "-" : "";
  std::string digits;
  // Strips the sign and the decimal point, leaving the bare digits: "123456" in the example.
  for (char c : text.substr(v < 0 ? 1 : 0, e - (v < 0 ? 1 : 0)))
    if (c != '.') digits += c;
  // stoi accepts the signed, zero-padded exponent text, such as "+02" or "-05".
  const int exp = std::stoi(std::string(text.substr(e + 1)));
  const int n = static_cast<int>(digits.size());
  if (exp >= -5 && exp <= 15) {
    // Integer-valued: pad with zeros and add ".0"; 1e15 has digits "1" and exp 15, giving "1"
    // followed by 15 zeros and ".0".
    if (exp >= n - 1) return out + digits + std::string(static_cast<std::size_t>(exp - n + 1), '0') + ".0";
    // The point falls inside the digits: 123.456 has n = 6 and exp = 2, giving "123" + "." +
    // "456".
    if (exp >= 0) return out + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    // Negative exponent: 1.5e-5 has exp -5, giving "0." + four zeros + "15" = "0.000015".
    return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  }
  // Outside -5 to 15: one digit, the rest after a point, and an exponent without padding, so
  // 1.5e-7 gives "1.5e-7".
  out += digits.substr(0, 1);
  if (n > 1) out += "." + digits.substr(1);
  return out + "e" + (exp < 0 ? "-" : "+") + std::to_string(exp < 0 ? -exp : exp);
}

// The writer's short-decimal path against the plain route: random bit
// patterns (mostly 17 digits), short decimals of every magnitude the path
// takes and their neighbours, and powers of ten around its edges.
TEST(WriteF64, SameTextAsTheShortestDigitsRoute) {
  std::mt19937_64 rng(1107);
  std::vector<double> values;
  // Random bit patterns include NaNs, infinities and subnormals as well as ordinary 17-digit
  // values.
  for (int i = 0; i < 300000; ++i) values.push_back(std::bit_cast<double>(rng()));
  for (int i = 0; i < 300000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 17);
    std::uint64_t m = 0;
    for (int k = 0; k < digits; ++k) m = m * 10 + rng() % 10;
    // Exponents from -25 to 14 on mantissas of 1 to 17 digits land on both sides of both layout
    // switch points.
    const int exp = static_cast<int>(rng() % 40) - 25;
    const std::string lit = std::to_string(m) + "e" + std::to_string(exp);
    double v = 0;
    std::from_chars(lit.data(), lit.data() + lit.size(), v);
    values.push_back(v);
    // The neighbours one step toward zero and one step away, plus the negation below, test values
    // just off each short decimal.
    values.push_back(std::nextafter(v, 0.0));
    values.push_back(std::nextafter(v, 1e300));
    values.push_back(-v);
  }
  for (int e = -12; e <= 17; ++e) {
    const double p = std::pow(10.0, e);
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300), 9.5 * p, 0.95 * p}) values.push_back(v);
  }
  // The failing double's bits are streamed, which pins down the exact input.
  for (double v : values) ASSERT_EQ(f64(v), reference_f64(v)) << std::bit_cast<std::uint64_t>(v);
}

// Escaping against a byte-by-byte rendering of the rules, over strings of
// every length around the 16-byte blocks with specials at every place.
TEST(WriteString, SameTextAsByteByByteEscaping) {
  const auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  // One byte from each class the escaper treats differently: quote, backslash, newline, other
  // controls, space, DEL, a UTF-8 lead and continuation byte, and '/'.
  static constexpr char kPool[] = {'a', 'b', '"', '\\', '\n', '\x01', '\x1f', ' ', '\x7f', '\xc3', '\xa9', '/'};
  std::mt19937 rng(5);
  for (int len = 0; len < 80; ++len) {
    for (int trial = 0; trial < 200; ++trial) {
      std::string s;
      // About one byte in four comes from the pool, so specials fall at every offset within the
      // lengths tried.
      for (int i = 0; i < len; ++i) s += (rng() % 4 == 0) ? kPool[rng() % sizeof kPool] : static_cast<char>('a' + rng() % 26);
      std::string out = "prefix";
      write_string(out, s);
      ASSERT_EQ(out, "prefix" + reference(s)) << s;
    }
  }
  // Long strings, written in segments, with specials few enough that any
  // number of plain bytes ends a segment; appended and as a new document.
  for (int len : {4095, 4096, 4097, 4100, 4111, 8192, 8203, 12301, 70000}) {
    for (int trial = 0; trial < 30; ++trial) {
      std::string s;
      // spread runs from 1 to 200, so specials come about once every spread bytes, from dense to
      // sparse.
      const unsigned spread = 1 + rng() % 200;
      for (int i = 0; i < len; ++i)
        s += (rng() % spread == 0) ? kPool[rng() % sizeof kPool] : static_cast<char>('a' + rng() % 26);
      std::string out = "prefix";
      write_string(out, s);
      ASSERT_EQ(out, "prefix" + reference(s)) << len << " " << trial;
      // to_json on a Value takes the new-document route, which must give the same text as
      // appending.
      ASSERT_EQ(to_json(Value(s)), reference(s)) << len << " " << trial;
    }
  }
}

}  // namespace
}  // namespace korvel::json
