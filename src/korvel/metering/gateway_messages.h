// Fixed texts of the Gateway's metering road: error prefixes and the sink
// warning. Tests compare against these by exact equality.
#pragma once

#include <string_view>

namespace korvel::metering::msg {

// Followed by the key exactly as given.
inline constexpr std::string_view kUnknownVirtualKey = "unknown virtual key: ";
// Followed by the JSON reader's error with its position.
inline constexpr std::string_view kInvalidResponseJson = "response_json is not valid JSON: ";
// Followed by the JSON writer's error.
inline constexpr std::string_view kSerializeAggregate = "serialize usage aggregate: ";

// A sink line that could not be appended: the call still succeeds and the
// event stays in memory, but the loss is reported (WARN) with the fields
// "path" and "error".
inline constexpr std::string_view kSinkTarget = "korvel.usage.sink";
inline constexpr std::string_view kSinkAppendFailed = "usage sink append failed; the event's line is missing";

// Budget scope prefixes.
inline constexpr std::string_view kGroupScopePrefix = "group:";
inline constexpr std::string_view kKeyScopePrefix = "vk:";

}  // namespace korvel::metering::msg
