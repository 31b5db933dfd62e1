// Small readers of native JSON that several family codecs share.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "korvel/json/document.h"

namespace korvel::codecs {

// The string at JSON Pointer `pointer` inside `e` (a view into its
// document), or nullopt when absent or not a string.
inline std::optional<std::string_view> string_at(json::Element e, std::string_view pointer) {
  return e.pointer(pointer).as_string();
}

// The low 32 bits of `e`'s non-negative integer "index" member; 0 for
// anything else.
inline std::uint32_t index_member(json::Element e) {
  const auto u = e.get("index").as_u64();
  return u ? static_cast<std::uint32_t>(*u) : 0;
}

}  // namespace korvel::codecs
