// Small readers of native JSON that several family codecs share.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/json/document.h"
#include "korvel/json/value.h"

namespace korvel::codecs {

// The string at JSON Pointer `pointer` inside `v`, or null when absent or not
// a string. Points into `v`.
inline const std::string* string_at(const json::Value& v, std::string_view pointer) {
  const json::Value* found = v.pointer(pointer);
  return found ? found->as_string() : nullptr;
}

// The low 32 bits of `v`'s non-negative integer "index" member; 0 for
// anything else.
inline std::uint32_t index_member(const json::Value& v) {
  const json::Value* index = v.get("index");
  const auto u = index ? index->as_u64() : std::nullopt;
  return u ? static_cast<std::uint32_t>(*u) : 0;
}

// The same readers over a document: the string at `pointer` inside `e`
// (a view into the document), or nullopt when absent or not a string.
inline std::optional<std::string_view> string_at(json::Element e, std::string_view pointer) {
  return e.pointer(pointer).as_string();
}

inline std::uint32_t index_member(json::Element e) {
  const auto u = e.get("index").as_u64();
  return u ? static_cast<std::uint32_t>(*u) : 0;
}

}  // namespace korvel::codecs
