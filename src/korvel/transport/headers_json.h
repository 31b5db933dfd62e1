// Header maps given as JSON text: the configured headers of a provider
// handle (headers_json) and the per-call wire headers (wire_headers_json),
// read with one set of rules and one set of messages.
//
// A pure function of its input: no shared state, any thread (the module
// calls it on the calling thread before any provider work starts).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/result.h"
#include "korvel/runtime/http.h"

namespace korvel::transport {

// At most this many distinct header names fit one map.
inline constexpr std::size_t kMaxHeaderEntries = 32768;

// An absent text gives the empty map. A present text must be valid UTF-8
// (the JSON reader's precondition; a Python str's UTF-8 always is) and one
// JSON object of string values (white space around it allowed); a repeated
// key keeps its last value. Pairs are checked in document order: the name (1
// to 65,535 RFC 9110 token characters, stored lower-cased) before the value
// (no byte 0x00-0x08, 0x0A-0x1F or 0x7F), and the first bad pair ends the
// read. Names that fold to one keep the later value. The error is the
// ValueError message (messages.h).
Result<http::HeaderMap, std::string> parse_headers_json(std::optional<std::string_view> text);

}  // namespace korvel::transport
