/*
 * Maps role names to ChatRole by a linear scan of a fixed table, and walks a Chat Completions
 * body's messages in order. The walk stops at the first problem and returns its text with a
 * messages[i] prefix; validate_chat_messages_json wraps that text as an invalid-request error.
 */
#include "korvel/transport/chat_messages.h"

#include <array>
#include <utility>

#include "korvel/base/debug_quote.h"
#include "korvel/transport/messages.h"

namespace korvel::transport {

namespace {

// Matching is exact and case-sensitive, so "User" or " user" fails as unsupported.
constexpr std::array<std::pair<std::string_view, ChatRole>, 6> kRoles = {{
    {"developer", ChatRole::developer},
    {"system", ChatRole::system},
    {"user", ChatRole::user},
    {"assistant", ChatRole::assistant},
    {"tool", ChatRole::tool},
    {"function", ChatRole::function},
}};

bool has_nonempty_string(const json::Object& entry, std::string_view key) {
  const json::Value* v = entry.find(key);
  // A missing member, a non-string value and an empty string all count as absent.
  const std::string* s = v ? v->as_string() : nullptr;
  return s != nullptr && !s->empty();
}

// Example: indexed(2, ".role must be a string") gives "messages[2].role must be a string".
[[gnu::cold]] std::string indexed(std::size_t i, std::string_view tail) {
  return "messages[" + std::to_string(i) + "]" + std::string(tail);
}

}  // namespace

Result<ChatRole, std::string> parse_chat_role(std::string_view text) {
  for (const auto& [name, role] : kRoles) {
    if (name == text) return role;
  }
  return fail(std::string(msg::kUnsupportedChatRolePrefix) + debug_quoted(text));
}

Result<void, ProviderError> validate_chat_messages_json(const json::Value& body) {
  auto problem = chat_messages_problem(body);
  if (problem) return fail(ProviderError::invalid_request(std::move(*problem)));
  return {};
}

std::optional<std::string> chat_messages_problem(const json::Value& body) {
  const json::Object* object = body.as_object();
  // A body that is not an object, or one without "messages", yields no problem here.
  if (object == nullptr) return std::nullopt;
  const json::Value* messages = object->find("messages");
  if (messages == nullptr) return std::nullopt;
  const json::Array* entries = messages->as_array();
  // Unlike the other failures, this text carries no index prefix.
  if (entries == nullptr) return std::string(msg::kMessagesNotArray);
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const json::Object* entry = (*entries)[i].as_object();
    if (entry == nullptr) return indexed(i, msg::kMessageNotObject);
    const json::Value* role_value = entry->find("role");
    const std::string* role_text = role_value ? role_value->as_string() : nullptr;
    if (role_text == nullptr) return indexed(i, msg::kMessageRoleNotString);
    auto role = parse_chat_role(*role_text);
    // The role failure is joined with ": ", e.g. "messages[0]: unsupported Chat Completions
    // message role " followed by the quoted text.
    if (!role.ok()) return indexed(i, ": " + role.error());
    // Only tool and function roles need a member beyond "role"; the other four roles pass on a
    // valid role alone.
    if (*role == ChatRole::tool && !has_nonempty_string(*entry, "tool_call_id")) {
      return indexed(i, msg::kToolNeedsCallId);
    }
    if (*role == ChatRole::function && !has_nonempty_string(*entry, "name")) {
      return indexed(i, msg::kFunctionNeedsName);
    }
  }
  return std::nullopt;
}

}  // namespace korvel::transport
