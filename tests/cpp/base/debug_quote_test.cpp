#include "korvel/base/debug_quote.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(DebugQuoted, EscapesControlsAndNonPrintingCharacters) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain caf\xC3\xA9 \xF0\x9F\x98\x80", "\"plain caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC2\x85\xC2\xA0\xC2\xAD", R"("\u{85}\u{a0}\u{ad}")"},                 // NEL, NBSP, soft hyphen
      {"\xE2\x80\x8B\xE2\x80\xA8\xEF\xBB\xBF", R"("\u{200b}\u{2028}\u{feff}")"},  // ZWSP, LS, BOM
      {"a\xCC\x81", R"("a\u{301}")"},                                           // combining acute
      {"\xEE\x80\x80", R"("\u{e000}")"},                                        // private use
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvel
