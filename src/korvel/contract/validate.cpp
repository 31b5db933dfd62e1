/*
 * Checks a chat request before it is sent and replaces control characters in text meant for header
 * values; neither function keeps any state.
 */
#include "korvel/contract/validate.h"

#include <variant>

#include "korvel/base/strings.h"
#include "korvel/contract/messages.h"

namespace korvel::contract {
namespace {

// Empty text and text made only of white space both count as blank.
bool blank(std::string_view text) noexcept { return trim_unicode_whitespace(text).empty(); }

}  // namespace

Status validate_chat_request(const ChatRequestV1& request) {
  if (request.schema_version != default_chat_schema_version()) {
    std::string message(msg::kUnsupportedSchemaVersion);
    // The rejected version is appended to the fixed message, so schema "2" gives that message
    // followed by 2.
    message += request.schema_version;
    return fail(Error{std::move(message)});
  }
  if (blank(request.model)) return fail(Error{std::string(msg::kModelEmpty)});
  // Messages are checked in order and the first bad one decides the error; other message kinds are
  // not inspected.
  for (const ChatMessageV1& message : request.messages) {
    if (const auto* tool = std::get_if<ChatMessageV1::Tool>(&message.value); tool && blank(tool->tool_call_id))
      return fail(Error{std::string(msg::kToolMessageNeedsCallId)});
    if (const auto* function = std::get_if<ChatMessageV1::Function>(&message.value); function && blank(function->name))
      return fail(Error{std::string(msg::kFunctionMessageNeedsName)});
  }
  return {};
}

std::string sanitize_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      out.push_back('-');
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back('-');  // U+0080..U+009F, two bytes in UTF-8
      // Skips the continuation byte, so the two bytes C2 85 become one "-"; a C2 followed by any
      // other byte is copied as is.
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

}  // namespace korvel::contract
