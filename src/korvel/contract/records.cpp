/*
 * Maps a union's active variant, or a tool-choice mode, to its contract name through the shared
 * tag tables, and gives the schema version.
 */
#include "korvel/contract/records.h"

namespace korvel::contract {

// The tables list tags in variant order, so index() picks the tag: an ImageUrl part has index 1,
// giving "image_url".
std::string_view content_part_type(const ContentPart& part) noexcept { return kContentPartTypes[part.value.index()]; }

std::string_view chat_message_role(const ChatMessageV1& message) noexcept {
  return kMessageRoles[message.value.index()];
}

std::string_view tool_choice_mode_name(ToolChoiceMode mode) noexcept {
  return kToolChoiceModes[static_cast<std::size_t>(mode)];
}

std::string_view default_chat_schema_version() noexcept { return "1"; }

}  // namespace korvel::contract
