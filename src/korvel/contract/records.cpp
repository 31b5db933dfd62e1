#include "korvel/contract/records.h"

#include <array>

namespace korvel::contract {
namespace {

// Tag values in variant order; the readers use the same tables.
constexpr std::array<std::string_view, 4> kContentPartTypes = {"text", "image_url", "input_audio", "file"};
constexpr std::array<std::string_view, 6> kMessageRoles = {"developer", "system", "user",
                                                           "assistant", "tool",   "function"};
constexpr std::array<std::string_view, 3> kToolChoiceModes = {"none", "auto", "required"};

}  // namespace

std::string_view content_part_type(const ContentPart& part) noexcept { return kContentPartTypes[part.value.index()]; }

std::string_view chat_message_role(const ChatMessageV1& message) noexcept {
  return kMessageRoles[message.value.index()];
}

std::string_view tool_choice_mode_name(ToolChoiceMode mode) noexcept {
  return kToolChoiceModes[static_cast<std::size_t>(mode)];
}

std::string_view default_chat_schema_version() noexcept { return "1"; }

}  // namespace korvel::contract
