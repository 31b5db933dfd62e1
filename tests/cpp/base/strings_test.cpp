#include "korvel/base/strings.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <unordered_map>

namespace korvel {
namespace {

// The bytes in hexadecimal, for failure messages.
std::string debug(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TEST(TrimUnicodeWhitespace, RemovesEveryWhiteSpaceCharacterFromBothEnds) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"  model  ", "model"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},                       // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},   // U+2000, U+200A, U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},               // U+202F, U+205F, U+3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},   // U+200B is not white space
      {"a b", "a b"},
      {" \xC2\xA0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(Utf8, ValidationAndLossyRepair) {
  EXPECT_TRUE(is_valid_utf8("plain ascii text that is long enough"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("abc\xF0\x9F\x98"));   // truncated
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98" "x"), "\xEF\xBF\xBDx");  // one replacement per maximal subpart
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

// Expected texts are Python's bytes.decode("utf-8", errors="replace"),
// encoded back to UTF-8.
constexpr struct LossyCase {
  std::string_view in, out;
} kLossyCases[] = {
      {"a\xFF" "b",
       "a\xEF\xBF\xBD" "b"},  // stray 0xFF
      {"\x80",
       "\xEF\xBF\xBD"},  // lone continuation byte
      {"\x80\x80\xBF",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // three continuation bytes
      {"\xC0\xAF",
       "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong two-byte form
      {"\xC1\xBF",
       "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong, lead C1
      {"\xE0\x80\xAF",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong three-byte form
      {"\xF0\x80\x80\xAF",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong four-byte form
      {"\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded high surrogate
      {"\xED\xBF\xBF",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded low surrogate
      {"\xED\xA0\x80\xED\xB0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate pair
      {"\xF4\x90\x80\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF5\x80\x80\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // lead F5
      {"\xF8\x88\x80\x80\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // five-byte form
      {"\xFE\xFF",
       "\xEF\xBF\xBD\xEF\xBF\xBD"},  // FE FF
      {"\xE2\x82",
       "\xEF\xBF\xBD"},  // truncated three-byte at the end
      {"\xE2\x82x",
       "\xEF\xBF\xBDx"},  // truncated three-byte before ASCII
      {"\xF0\x9F\x98",
       "\xEF\xBF\xBD"},  // truncated four-byte at the end
      {"\xF0\x9F\x98\xE2\x82\xAC",
       "\xEF\xBF\xBD\xE2\x82\xAC"},  // truncated four-byte, then U+20AC
      {"\xC3",
       "\xEF\xBF\xBD"},  // truncated two-byte at the end
      {"\xC3\xC3\xA9",
       "\xEF\xBF\xBD\xC3\xA9"},  // truncated two-byte, then U+00E9
      {"\xE0\xA0",
       "\xEF\xBF\xBD"},  // truncated E0 A0
      {"\xF4\x8F\xBF",
       "\xEF\xBF\xBD"},  // truncated U+10FFFF
      {"\xF4\x8F\xBF\xBF",
       "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xEF\xBF\xBD",
       "\xEF\xBF\xBD"},  // U+FFFD itself
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // valid, mixed lengths
      {"",
       ""},  // empty
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\xFFyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy",
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\xEF\xBF\xBDyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"},  // past a long ASCII run
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xED\xA0\x80\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9\xC3\xA9\xC3\xA9"},  // past a long non-ASCII run
};

TEST(Utf8, LossyRepairMatchesPythonReplace) {
  for (const LossyCase& c : kLossyCases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << debug(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << debug(c.in);
  }
}

TEST(Utf8, LossyViewCopiesOnlyWhenSomethingIsReplaced) {
  for (const LossyCase& c : kLossyCases) {
    std::string storage;
    const std::string_view view = utf8_lossy_view(c.in, storage);
    EXPECT_EQ(view, c.out) << debug(c.in);
    if (c.in == c.out) {
      EXPECT_EQ(view.data(), c.in.data()) << debug(c.in);
      EXPECT_TRUE(storage.empty()) << debug(c.in);
    } else {
      EXPECT_EQ(view.data(), storage.data()) << debug(c.in);
    }
  }
}

TEST(Utf8, ValidPrefixStopsAtTheFirstIllFormedSequence) {
  for (std::size_t at : {0u, 1u, 7u, 8u, 15u, 16u, 31u, 32u, 33u, 63u, 64u, 100u}) {
    for (std::string_view bad : {"\xFF", "\xE2\x82", "\xED\xA0\x80", "\x80"}) {
      std::string text(at, 'a');
      text += bad;
      text += std::string(50, 'b');
      EXPECT_EQ(utf8_valid_prefix(text), at) << at << " " << debug(bad);
      std::string wide;
      while (wide.size() < at) wide += "\xC3\xA9";
      wide.resize(at - at % 2);
      const std::size_t valid = wide.size();
      wide += bad;
      EXPECT_EQ(utf8_valid_prefix(wide), valid) << at << " " << debug(bad);
    }
  }
}

// Long texts are checked in blocks: every bad sequence of the table, at every
// offset of a block, between valid characters of every length (the edges of
// each range included), is found where it stands and repaired as alone.
TEST(Utf8, BlockCheckFindsEveryBadSequenceAtEveryOffset) {
  static constexpr std::string_view kValid[] = {
      "a", "~", "\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
      "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xE2\x82\xAC"};
  std::mt19937 rng(11);
  const auto valid_text = [&](std::size_t at_least) {
    std::string out;
    while (out.size() < at_least) out += kValid[rng() % std::size(kValid)];
    return out;
  };
  for (std::size_t length = 0; length < 300; ++length) {
    const std::string text = valid_text(length);
    EXPECT_TRUE(is_valid_utf8(text)) << debug(text);
    EXPECT_EQ(utf8_valid_prefix(text), text.size()) << debug(text);
  }
  for (const LossyCase& c : kLossyCases) {
    if (c.in == c.out || c.in.size() > 8) continue;
    for (std::size_t at = 0; at < 80; ++at) {
      const std::string before = valid_text(at);
      const std::string after = valid_text(rng() % 70);
      const std::string text = before + std::string(c.in) + after;
      EXPECT_FALSE(is_valid_utf8(text)) << debug(text);
      EXPECT_EQ(utf8_lossy(text), before + std::string(c.out) + after) << debug(text);
    }
  }
}

TEST(TrimAsciiWhitespace, RemovesOnlyAsciiWhiteSpaceFromBothEnds) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  8  ", "8"},
      {"\t\n\v\f\r x y \r\n", "x y"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // U+00A0 is not ASCII
      {"\x1Fx\x7F", "\x1Fx\x7F"},                  // other control bytes stay
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii_whitespace(c.in), c.out) << debug(c.in);
}

TEST(StringHash, FindsStringKeysByView) {
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> map{{"alpha", 1}, {"beta", 2}};
  const std::string_view key = "beta";
  const auto it = map.find(key);
  ASSERT_NE(it, map.end());
  EXPECT_EQ(it->second, 2);
  EXPECT_EQ(map.find(std::string_view("gamma")), map.end());
  EXPECT_EQ(StringHash{}(key), std::hash<std::string>{}(std::string(key)));
}

TEST(AsciiLowercase, LeavesNonAsciiAlone) { EXPECT_EQ(ascii_lowercase("OpenAI \xC3\x89"), "openai \xC3\x89"); }

}  // namespace
}  // namespace korvel
