// Fixed texts of the metering folder: error messages and the group keys of
// usage snapshots. Tests compare against these constants.
#pragma once

#include <string_view>

namespace korvel::metering::msg {

// Key store: prefix of every failure once a fault poisoned the store's lock;
// followed by ": " and the lock's own description.
inline constexpr std::string_view kKeyStorePoisoned = "key store poisoned";

// Usage snapshots: an unknown dimension is reported as kUnknownDimension, the
// dimension debug-quoted, then kUnknownDimensionExpected.
inline constexpr std::string_view kUnknownDimension = "unknown usage dimension ";
inline constexpr std::string_view kUnknownDimensionExpected =
    "; expected one of subject, group, provider, model, key, session, total";

}  // namespace korvel::metering::msg
