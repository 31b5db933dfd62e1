// The JSON folder's fixed texts, pinned.
#include "korvel/json/messages.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvel::json {
namespace {

// Each fixed text against its literal: changing one is a visible decision,
// not a side effect of editing a constant.
TEST(Messages, EveryConstantHasItsText) {
  // Both sides are string views compared by content. Several texts are prefixes, such as "missing
  // field `" and ", expected ", that builders complete with names.
  struct Case {
    std::string_view constant, text;
  } cases[] = {
      {msg::kEofList, "EOF while parsing a list"},
      {msg::kEofObject, "EOF while parsing an object"},
      {msg::kEofString, "EOF while parsing a string"},
      {msg::kEofValue, "EOF while parsing a value"},
      {msg::kExpectedColon, "expected `:`"},
      {msg::kExpectedListCommaOrEnd, "expected `,` or `]`"},
      {msg::kExpectedObjectCommaOrEnd, "expected `,` or `}`"},
      {msg::kExpectedIdent, "expected ident"},
      {msg::kExpectedValue, "expected value"},
      {msg::kInvalidEscape, "invalid escape"},
      {msg::kInvalidNumber, "invalid number"},
      {msg::kNumberOutOfRange, "number out of range"},
      {msg::kControlCharacter, "control character (\\u0000-\\u001F) found while parsing a string"},
      {msg::kKeyMustBeString, "key must be a string"},
      {msg::kLoneLeadingSurrogate, "lone leading surrogate in hex escape"},
      {msg::kUnexpectedEndOfHexEscape, "unexpected end of hex escape"},
      {msg::kTrailingComma, "trailing comma"},
      {msg::kTrailingCharacters, "trailing characters"},
      {msg::kRecursionLimit, "recursion limit exceeded"},
      {msg::kMissingField, "missing field `"},
      {msg::kDuplicateField, "duplicate field `"},
      {msg::kInvalidType, "invalid type: "},
      {msg::kInvalidValue, "invalid value: "},
      {msg::kInvalidLength, "invalid length "},
      {msg::kExpected, ", expected "},
      {msg::kUnknownVariant, "unknown variant `"},
      {msg::kNoUntaggedMatch, "data did not match any variant of untagged enum "},
      {msg::kExpectVariantIndex, "variant index 0 <= i < "},
  };
  // The literal is streamed on failure, so the report shows which fixed text changed.
  for (const auto& c : cases) EXPECT_EQ(c.constant, c.text) << c.text;
}

}  // namespace
}  // namespace korvel::json
