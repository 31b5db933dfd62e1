/*
 * Applies the pre-send edits the family endpoints make to request bodies and headers. The stream
 * setters change only object bodies, through the object's set and find. apply_session_header
 * trims, sanitizes and then validates a session id before inserting it, using the local HTTP token
 * and field-value checks.
 */
#include "korvel/transport/body_edits.h"

#include "korvel/base/strings.h"
#include "korvel/contract/validate.h"

namespace korvel::transport {

namespace {

bool is_token_char(char c) noexcept {
  // Letters, digits and the HTTP token punctuation (the tchar set of field names).
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_header_name(std::string_view name) noexcept {
  // An empty name is never a valid header name.
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_header_value(std::string_view value) noexcept {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Controls other than TAB, and DEL, are rejected; bytes 0x80 and up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

void set_stream_member(json::Value& body, bool stream) {
  // A body that is not an object is left unchanged.
  if (json::Object* object = body.as_object()) object->set("stream", json::Value(stream));
}

void set_chat_stream_members(json::Value& body) {
  json::Object* object = body.as_object();
  if (object == nullptr) return;
  object->set("stream", json::Value(true));
  json::Value* options = object->find("stream_options");
  // An existing object keeps its other members; a missing member or any other value gets a new
  // object.
  if (options != nullptr && options->is_object()) {
    options->as_object()->set("include_usage", json::Value(true));
  } else {
    object->set("stream_options", json::Value(json::Object{{"include_usage", json::Value(true)}}));
  }
}

void apply_session_header(http::HeaderMap& headers, std::optional<std::string_view> session_header,
                          const std::optional<std::string>& session_id) {
  if (!session_header || !session_id) return;
  const std::string_view trimmed = trim_unicode_whitespace(*session_id);
  // Trimming first means a whitespace-only id adds no header.
  if (trimmed.empty()) return;
  std::string value = contract::sanitize_control_chars(trimmed);
  // Validation runs on the sanitized value; a bad name or value silently leaves the headers
  // unchanged.
  if (!is_header_name(*session_header) || !is_header_value(value)) return;
  headers.insert(std::string(*session_header), std::move(value));
}

}  // namespace korvel::transport
