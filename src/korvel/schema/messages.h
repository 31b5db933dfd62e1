// Fixed texts of the schema catalogue.
#pragma once

#include <string_view>

namespace korvel::schema::msg {

// Followed by the name exactly as the caller gave it.
inline constexpr std::string_view kUnknownSchema = "unknown chat contract schema: ";

}  // namespace korvel::schema::msg
