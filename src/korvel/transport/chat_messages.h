// The check of the "messages" member of an encoded Chat Completions body,
// run by the Chat Completions endpoint before anything is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/result.h"
#include "korvel/json/value.h"
#include "korvel/transport/provider_error.h"

namespace korvel::transport {

enum class ChatRole : std::uint8_t { developer, system, user, assistant, tool, function };

// The role named exactly (case-sensitive) by `text`, or the error text
// "unsupported Chat Completions message role " + the debug-quoted text.
Result<ChatRole, std::string> parse_chat_role(std::string_view text);

// Why `body` would be refused, or nullopt when it passes: a body that is not
// an object or has no "messages" passes; otherwise "messages" must be an
// array whose entries are objects with a known string "role", a non-empty
// string "tool_call_id" for role tool and a non-empty string "name" for role
// function. The first failure, in entry order, gives the text. No trimming.
std::optional<std::string> chat_messages_problem(const json::Value& body);

// The same check as an InvalidRequest error carrying that text.
Result<void, ProviderError> validate_chat_messages_json(const json::Value& body);

}  // namespace korvel::transport
