// Request-side records of the neutral chat contract, version "1".
//
// Plain value types: each record owns its strings, lists and generic JSON
// values, copies deeply and compares by value. Fields appear in declaration
// order, which is also the order of the positional (array) JSON form. An
// absent optional field is std::nullopt; a JSON null given for it reads as
// absent too. Free-form fields hold generic JSON (json::Value / json::Object,
// objects ordered by key).
//
// Unions are structs holding one std::variant named `value`, whose
// alternatives are nested types named after the variants and declared in the
// contract's variant order (variant index = position in the contract).
// Records are not thread-safe to mutate; sharing a const record is fine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/json/value.h"

namespace korvel::contract {

// One part of multi-part message content, tagged by "type".
struct ContentPart {
  struct Text {  // "text"
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ImageUrl {  // "image_url"
    std::string image_url;  // a URL or a data URL, as given
    std::optional<std::string> detail;
    friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
  };
  struct InputAudio {  // "input_audio"
    std::string data;
    std::string format;
    friend bool operator==(const InputAudio&, const InputAudio&) = default;
  };
  struct File {  // "file"
    std::optional<std::string> file_id;
    std::optional<std::string> file_data;
    std::optional<std::string> filename;
    friend bool operator==(const File&, const File&) = default;
  };

  std::variant<Text, ImageUrl, InputAudio, File> value;

  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// The "type" tag of a part: "text", "image_url", "input_audio" or "file".
std::string_view content_part_type(const ContentPart& part) noexcept;
// The tags in variant order, shared by the writers and the readers.
inline constexpr std::array<std::string_view, 4> kContentPartTypes = {"text", "image_url", "input_audio", "file"};
static_assert(kContentPartTypes.size() == std::variant_size_v<decltype(ContentPart::value)>);

// Message content: a plain text or a list of parts (tried in that order when
// read).
struct MessageContent {
  using Text = std::string;
  using Parts = std::vector<ContentPart>;

  std::variant<Text, Parts> value;

  bool is_text() const noexcept { return value.index() == 0; }
  const Text* text() const noexcept { return std::get_if<Text>(&value); }
  const Parts* parts() const noexcept { return std::get_if<Parts>(&value); }

  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

// A tool call of an assistant message or output.
struct ToolCallV1 {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text kept as a string, never parsed here
  json::Object extensions;

  friend bool operator==(const ToolCallV1&, const ToolCallV1&) = default;
};

// One conversation message, tagged by "role"; the variant is the role.
struct ChatMessageV1 {
  struct Developer {  // "developer"
    MessageContent content;
    std::optional<std::string> name;
    friend bool operator==(const Developer&, const Developer&) = default;
  };
  struct System {  // "system"
    MessageContent content;
    std::optional<std::string> name;
    friend bool operator==(const System&, const System&) = default;
  };
  struct User {  // "user"
    MessageContent content;
    std::optional<std::string> name;
    friend bool operator==(const User&, const User&) = default;
  };
  struct Assistant {  // "assistant"
    std::optional<MessageContent> content;
    std::optional<std::string> name;
    std::vector<ToolCallV1> tool_calls;
    std::optional<std::string> refusal;
    friend bool operator==(const Assistant&, const Assistant&) = default;
  };
  struct Tool {  // "tool"
    MessageContent content;
    std::string tool_call_id;
    friend bool operator==(const Tool&, const Tool&) = default;
  };
  struct Function {  // "function": a legacy Chat Completions function result
    MessageContent content;
    std::string name;
    friend bool operator==(const Function&, const Function&) = default;
  };

  std::variant<Developer, System, User, Assistant, Tool, Function> value;

  friend bool operator==(const ChatMessageV1&, const ChatMessageV1&) = default;
};

// The "role" tag of a message: "developer", "system", "user", "assistant",
// "tool" or "function".
std::string_view chat_message_role(const ChatMessageV1& message) noexcept;
// The roles in variant order, shared by the writers and the readers.
inline constexpr std::array<std::string_view, 6> kMessageRoles = {"developer", "system", "user",
                                                                  "assistant", "tool",   "function"};
static_assert(kMessageRoles.size() == std::variant_size_v<decltype(ChatMessageV1::value)>);

struct ToolDefinitionV1 {
  std::string name;
  std::optional<std::string> description;
  json::Value parameters;  // the parameter schema as given; null is a value here
  std::optional<bool> strict;

  friend bool operator==(const ToolDefinitionV1&, const ToolDefinitionV1&) = default;
};

enum class ToolChoiceMode : std::uint8_t {
  None,      // "none"
  Auto,      // "auto"
  Required,  // "required"
};

// "none", "auto" or "required".
std::string_view tool_choice_mode_name(ToolChoiceMode mode) noexcept;
// The mode names in declaration order, shared by the writers and the readers.
inline constexpr std::array<std::string_view, 3> kToolChoiceModes = {"none", "auto", "required"};

// Either a mode or the one tool to call.
struct ToolChoiceV1 {
  using Mode = ToolChoiceMode;
  struct Function {
    std::string name;  // any string, the empty one included
    friend bool operator==(const Function&, const Function&) = default;
  };

  std::variant<Mode, Function> value;

  friend bool operator==(const ToolChoiceV1&, const ToolChoiceV1&) = default;
};

struct ThinkingV1 {
  bool enabled = false;
  std::optional<std::uint64_t> budget_tokens;

  friend bool operator==(const ThinkingV1&, const ThinkingV1&) = default;
};

// The caller's identifiers of one call; opaque strings, never interpreted.
struct RequestMetadataV1 {
  std::optional<std::string> session_id;
  std::optional<std::string> virtual_key_id;
  std::optional<std::string> subject_id;
  std::optional<std::string> group_id;
  std::optional<std::string> route;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> run_id;
  std::optional<std::string> step_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> trace_context;

  friend bool operator==(const RequestMetadataV1&, const RequestMetadataV1&) = default;
};

// "1": the default and the only accepted value of `schema_version`.
std::string_view default_chat_schema_version() noexcept;

// The neutral chat request. A default-constructed request holds the read
// defaults (schema version "1", include_native_response true, the rest empty
// or absent).
struct ChatRequestV1 {
  std::string schema_version = "1";
  std::string model;
  std::vector<ChatMessageV1> messages;
  std::vector<ToolDefinitionV1> tools;
  std::optional<ToolChoiceV1> tool_choice;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::vector<std::string>> stop;
  std::optional<json::Value> response_format;  // never holds a JSON null
  std::optional<std::int64_t> seed;
  RequestMetadataV1 metadata;
  std::optional<std::string> reasoning_effort;
  std::optional<ThinkingV1> thinking;
  bool include_native_response = true;
  json::Object extensions;  // keyed by endpoint family extension key

  friend bool operator==(const ChatRequestV1&, const ChatRequestV1&) = default;
};

// Generic-value forms used by encoders and the schema catalogue; they cannot
// fail. tool_definition_to_value: {"description"?, "name", "parameters",
// "strict"?}. request_metadata_to_value: one string member per present field
// ({} when all are absent).
json::Value tool_definition_to_value(const ToolDefinitionV1& tool);
json::Value request_metadata_to_value(const RequestMetadataV1& metadata);

}  // namespace korvel::contract
