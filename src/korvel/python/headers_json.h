// Header maps given as JSON text: the configured headers of a provider
// handle (headers_json) and the per-call wire headers (wire_headers_json),
// read with one set of rules and one set of messages.
//
// Pure functions of their input: no Python object, no shared state, any
// thread (the module calls them on the calling thread before any provider
// work starts).
#pragma once

#include <optional>
#include <string_view>

#include "korvel/base/result.h"
#include "korvel/runtime/http.h"

namespace korvel::python {

// At most this many distinct header names fit one map.
inline constexpr std::size_t kMaxHeaderEntries = 32768;

// An absent text gives the empty map. Otherwise the text must be one JSON
// object of string values (white space around it allowed); a repeated key
// keeps its last value. Pairs are checked in document order: the name (1 to
// 65,535 RFC 9110 token characters, stored lower-cased) before the value (no
// byte 0x00-0x08, 0x0A-0x1F or 0x7F), and the first bad pair ends the read.
// Names that fold to one keep the later value. The error is the ValueError
// message (messages.h).
Result<http::HeaderMap, std::string> parse_headers_json(std::optional<std::string_view> text);

}  // namespace korvel::python
