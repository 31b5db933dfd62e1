// Fixed texts of the chat contract: request validation and the fragments of the
// typed readers' error texts (assembled by read_errors.cpp).
#pragma once

#include <string_view>

namespace korvel::contract::msg {

// validate_chat_request
inline constexpr std::string_view kUnsupportedSchemaVersion = "unsupported chat schema version: ";
inline constexpr std::string_view kModelEmpty = "model must not be empty";
inline constexpr std::string_view kToolMessageNeedsCallId = "tool message requires a non-empty tool_call_id";
inline constexpr std::string_view kFunctionMessageNeedsName = "function message requires a non-empty name";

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

// Descriptions put after "expected ".
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectF64 = "f64";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectVariantIdentifier = "variant identifier";
inline constexpr std::string_view kExpectVariantIndex = "variant index 0 <= i < ";

}  // namespace korvel::contract::msg
