// The request check every provider call runs before anything is sent, and
// the control-character sanitiser for header values. Pure functions: no
// shared state, any thread.
#pragma once

#include <string>
#include <string_view>

#include "korvel/base/result.h"
#include "korvel/contract/records.h"

namespace korvel::contract {

// Checks, in order, stopping at the first failure: schema_version is exactly
// "1"; model is not blank (Unicode white space trimmed); each tool message
// has a non-blank tool_call_id and each function message a non-blank name.
// The error is the bare message text (callers add their own prefix). The
// request is not modified.
Status validate_chat_request(const ChatRequestV1& request);

// A copy of `text` (UTF-8) with every character below U+0020 or from U+007F
// to U+009F replaced by "-". Bytes of ill-formed UTF-8 are copied unchanged.
std::string sanitize_control_chars(std::string_view text);

}  // namespace korvel::contract
