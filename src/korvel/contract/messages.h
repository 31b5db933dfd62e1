// Fixed texts of the chat contract: request validation and the descriptions
// of what the typed readers expected (the error texts around them are
// json/read_errors.h's).
#pragma once

#include <string_view>

namespace korvel::contract::msg {

// validate_chat_request
inline constexpr std::string_view kUnsupportedSchemaVersion = "unsupported chat schema version: ";
inline constexpr std::string_view kModelEmpty = "model must not be empty";
inline constexpr std::string_view kToolMessageNeedsCallId = "tool message requires a non-empty tool_call_id";
inline constexpr std::string_view kFunctionMessageNeedsName = "function message requires a non-empty name";

// Descriptions put after "expected ".
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectF64 = "f64";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectVariantIdentifier = "variant identifier";

}  // namespace korvel::contract::msg
