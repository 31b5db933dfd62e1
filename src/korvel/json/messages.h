// Fixed texts of the JSON reader's syntax faults, and the fragments of the
// typed readers' error texts (assembled by read_errors.cpp).
#pragma once

#include <string_view>

namespace korvel::json::msg {

inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Typed readers: "missing field `k`", "duplicate field `k`", "invalid type: X,
// expected D", "invalid value: X, expected D", "invalid length N, expected D",
// "unknown variant `v`, expected ...", "data did not match any variant of
// untagged enum Name".
inline constexpr std::string_view kMissingField = "missing field `";
inline constexpr std::string_view kDuplicateField = "duplicate field `";
inline constexpr std::string_view kInvalidType = "invalid type: ";
inline constexpr std::string_view kInvalidValue = "invalid value: ";
inline constexpr std::string_view kInvalidLength = "invalid length ";
inline constexpr std::string_view kExpected = ", expected ";
inline constexpr std::string_view kUnknownVariant = "unknown variant `";
inline constexpr std::string_view kNoUntaggedMatch = "data did not match any variant of untagged enum ";
inline constexpr std::string_view kExpectVariantIndex = "variant index 0 <= i < ";

}  // namespace korvel::json::msg
