// The edits the family endpoints make to an encoded request body and header
// map before sending. Pure; a body that is not a JSON object is left as is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvel/json/value.h"
#include "korvel/runtime/http.h"

namespace korvel::transport {

// Sets member "stream" of an object body to `stream`, replacing any value.
void set_stream_member(json::Value& body, bool stream);

// The streamed Chat Completions edit: "stream" true, and "include_usage"
// true inside "stream_options" (an existing object keeps its other members;
// any other value is replaced by a new object).
void set_chat_stream_members(json::Value& body);

// Inserts the session id under `session_header`, replacing every value the
// map holds for that name, when both are given and the id, trimmed of
// Unicode white space, is not empty; control characters become "-". A name
// or value that is not a valid header field is skipped silently.
void apply_session_header(http::HeaderMap& headers, std::optional<std::string_view> session_header,
                          const std::optional<std::string>& session_id);

}  // namespace korvel::transport
