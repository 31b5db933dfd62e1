#include "korvel/base/strings.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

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

TEST(AsciiLowercase, LeavesNonAsciiAlone) { EXPECT_EQ(ascii_lowercase("OpenAI \xC3\x89"), "openai \xC3\x89"); }

}  // namespace
}  // namespace korvel
