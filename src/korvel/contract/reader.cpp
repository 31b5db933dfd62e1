// Field tables of the request records. Each table lists the fields in
// declaration order (the order of the positional form) with their presence
// and kind; record_reader.cpp does the reading.
#include "korvel/contract/reader.h"

#include <array>

#include "korvel/contract/messages.h"
#include "korvel/contract/record_reader.h"

namespace korvel::contract {
namespace {

using namespace reading;
using json::ReadResult;
using json::TextReader;
// A required field that is absent raises missing_field in the object form and a too-short error in
// the positional form. Defaulted and optional fields are never checked, so when absent their
// members keep the value the record started with.
constexpr Presence kRequired = Presence::required;
constexpr Presence kDefaulted = Presence::defaulted;
constexpr Presence kOptional = Presence::optional;

// --- ContentPart ---------------------------------------------------------

using Part = ContentPart;
// Each entry binds a member pointer, the kind that reads it, its presence and its JSON key. The
// entry's index is also its place in the array form and its bit in the reader's seen mask.
constexpr Field kTextPartFields[] = {
    field<&Part::Text::text, StringKind, kRequired>("text"),
};
constexpr Field kImagePartFields[] = {
    field<&Part::ImageUrl::image_url, StringKind, kRequired>("image_url"),
    field<&Part::ImageUrl::detail, StringKind, kOptional>("detail"),
};
constexpr Field kAudioPartFields[] = {
    field<&Part::InputAudio::data, StringKind, kRequired>("data"),
    field<&Part::InputAudio::format, StringKind, kRequired>("format"),
};
// All three fields are optional, so a File part whose body is empty is accepted with every member
// left unset.
constexpr Field kFilePartFields[] = {
    field<&Part::File::file_id, StringKind, kOptional>("file_id"),
    field<&Part::File::file_data, StringKind, kOptional>("file_data"),
    field<&Part::File::filename, StringKind, kOptional>("filename"),
};
// The string is the record's expectation text, shown in type errors and too-short errors.
constexpr Record<Part::Text> kTextPart{{"struct variant ContentPart::Text", kTextPartFields}};
constexpr Record<Part::ImageUrl> kImagePart{{"struct variant ContentPart::ImageUrl", kImagePartFields}};
constexpr Record<Part::InputAudio> kAudioPart{{"struct variant ContentPart::InputAudio", kAudioPartFields}};
constexpr Record<Part::File> kFilePart{{"struct variant ContentPart::File", kFilePartFields}};

// Order matters. Tags are matched against the entries in turn, and in a buffered tree a numeric
// tag is an index into this table.
constexpr Variant kPartVariants[] = {
    {kContentPartTypes[0], &variant_body<Part, Part::Text, &kTextPart>},
    {kContentPartTypes[1], &variant_body<Part, Part::ImageUrl, &kImagePart>},
    {kContentPartTypes[2], &variant_body<Part, Part::InputAudio, &kAudioPart>},
    {kContentPartTypes[3], &variant_body<Part, Part::File, &kFilePart>},
};
// The tag member is "type", and kContentPartTypes gives the names listed when a tag is unknown.
constexpr Tagged<Part> kContentPart{{"internally tagged enum ContentPart", "type", kPartVariants, kContentPartTypes}};
using ContentPartKind = TaggedKind<Part, &kContentPart>;

// --- MessageContent: a string, else a list of parts ------------------------

struct MessageContentVariants {
  using type = MessageContent;
  // A string becomes text content, and an array becomes a list of parts. Any other kind, or any
  // fault in a part, yields no_untagged_match, so the part's own error never reaches the caller.
  static ReadResult<type> tree(const Node& node) {
    if (node.kind == json::Kind::string) return MessageContent{take_string(node)};
    if (node.kind == json::Kind::array) {
      // The parts read must all succeed. For example, ["x"] fails because a string is not a tagged
      // part object or array.
      if (auto parts = ListKind<ContentPartKind>::tree(node); parts.ok()) return MessageContent{std::move(*parts)};
    }
    return fail(no_untagged_match("MessageContent"));
  }
};
using MessageContentKind = Untagged<MessageContentVariants>;

// --- ToolCallV1 --------------------------------------------------------------

constexpr Field kToolCallFields[] = {
    field<&ToolCallV1::id, StringKind, kRequired>("id"),
    field<&ToolCallV1::name, StringKind, kRequired>("name"),
    field<&ToolCallV1::arguments, StringKind, kRequired>("arguments"),
    field<&ToolCallV1::extensions, MapKind, kDefaulted>("extensions"),
};
constexpr Record<ToolCallV1> kToolCall{{"struct ToolCallV1", kToolCallFields}};
using ToolCallKind = RecordKind<ToolCallV1, &kToolCall>;

// --- ChatMessageV1 -------------------------------------------------------------

using Msg = ChatMessageV1;
constexpr Field kDeveloperFields[] = {
    field<&Msg::Developer::content, MessageContentKind, kRequired>("content"),
    field<&Msg::Developer::name, StringKind, kOptional>("name"),
};
constexpr Field kSystemFields[] = {
    field<&Msg::System::content, MessageContentKind, kRequired>("content"),
    field<&Msg::System::name, StringKind, kOptional>("name"),
};
constexpr Field kUserFields[] = {
    field<&Msg::User::content, MessageContentKind, kRequired>("content"),
    field<&Msg::User::name, StringKind, kOptional>("name"),
};
// Assistant is the only message variant with no required field, so a body holding just the tag is
// accepted with content and refusal unset and tool_calls left at its default.
constexpr Field kAssistantFields[] = {
    field<&Msg::Assistant::content, MessageContentKind, kOptional>("content"),
    field<&Msg::Assistant::name, StringKind, kOptional>("name"),
    field<&Msg::Assistant::tool_calls, ListKind<ToolCallKind>, kDefaulted>("tool_calls"),
    field<&Msg::Assistant::refusal, StringKind, kOptional>("refusal"),
};
constexpr Field kToolFields[] = {
    field<&Msg::Tool::content, MessageContentKind, kRequired>("content"),
    field<&Msg::Tool::tool_call_id, StringKind, kRequired>("tool_call_id"),
};
constexpr Field kFunctionFields[] = {
    field<&Msg::Function::content, MessageContentKind, kRequired>("content"),
    field<&Msg::Function::name, StringKind, kRequired>("name"),
};
constexpr Record<Msg::Developer> kDeveloper{{"struct variant ChatMessageV1::Developer", kDeveloperFields}};
constexpr Record<Msg::System> kSystem{{"struct variant ChatMessageV1::System", kSystemFields}};
constexpr Record<Msg::User> kUser{{"struct variant ChatMessageV1::User", kUserFields}};
constexpr Record<Msg::Assistant> kAssistant{{"struct variant ChatMessageV1::Assistant", kAssistantFields}};
constexpr Record<Msg::Tool> kTool{{"struct variant ChatMessageV1::Tool", kToolFields}};
constexpr Record<Msg::Function> kFunction{{"struct variant ChatMessageV1::Function", kFunctionFields}};

// The tags come from kMessageRoles in the same order, and that order is also the numeric tag index
// in tree form.
constexpr Variant kRoleVariants[] = {
    {kMessageRoles[0], &variant_body<Msg, Msg::Developer, &kDeveloper>},
    {kMessageRoles[1], &variant_body<Msg, Msg::System, &kSystem>},
    {kMessageRoles[2], &variant_body<Msg, Msg::User, &kUser>},
    {kMessageRoles[3], &variant_body<Msg, Msg::Assistant, &kAssistant>},
    {kMessageRoles[4], &variant_body<Msg, Msg::Tool, &kTool>},
    {kMessageRoles[5], &variant_body<Msg, Msg::Function, &kFunction>},
};
// The tag member is "role"; the record name is the expectation text when the value is neither an
// object nor an array.
constexpr Tagged<Msg> kChatMessage{{"internally tagged enum ChatMessageV1", "role", kRoleVariants, kMessageRoles}};
using ChatMessageKind = TaggedKind<Msg, &kChatMessage>;

// --- ToolChoiceV1: a mode, else {"name": ...} (object form only) -------------

std::optional<ToolChoiceMode> mode_named(std::string_view name) noexcept {
  // The table index is cast to ToolChoiceMode, so the enumerators must follow the order of
  // kToolChoiceModes.
  for (std::size_t i = 0; i < std::size(kToolChoiceModes); ++i)
    if (kToolChoiceModes[i] == name) return static_cast<ToolChoiceMode>(i);
  return std::nullopt;
}

struct ToolChoiceVariants {
  using type = ToolChoiceV1;
  // A string must name a mode, and an object is either a one-member unit form or a name object.
  // Every other case, including numbers and arrays, gives no_untagged_match.
  static ReadResult<type> tree(const Node& node) {
    if (node.kind == json::Kind::string) {
      if (auto mode = mode_named(node.string)) return ToolChoiceV1{*mode};
    } else if (node.kind == json::Kind::object) {
      // {"auto": null} is the unit-variant form of a mode.
      if (node.items.size() == 1 && node.items[0].is_null()) {
        // If the single key is not a mode name, the object falls through to the name search, where
        // a null value for "name" makes it unusable.
        if (auto mode = mode_named(node.keys[0])) return ToolChoiceV1{*mode};
      }
      const std::string_view* name = nullptr;
      bool usable = true;
      // Exactly one "name" member holding a string is accepted, and other keys are ignored. A
      // second "name" or a non-string value clears usable and ends the loop. For example,
      // {"name":"f","x":1} gives Function "f", while {"name":"f","name":"g"} and {} give no match.
      for (std::size_t m = 0; m < node.items.size() && usable; ++m) {
        if (node.keys[m] != "name") continue;
        usable = name == nullptr && node.items[m].kind == json::Kind::string;
        name = &node.items[m].string;
      }
      if (usable && name) return ToolChoiceV1{ToolChoiceV1::Function{std::string(*name)}};
    }
    return fail(no_untagged_match("ToolChoiceV1"));
  }
};
using ToolChoiceKind = Untagged<ToolChoiceVariants>;

// --- request-only records ------------------------------------------------------

constexpr Field kToolDefinitionFields[] = {
    field<&ToolDefinitionV1::name, StringKind, kRequired>("name"),
    field<&ToolDefinitionV1::description, StringKind, kOptional>("description"),
    field<&ToolDefinitionV1::parameters, AnyKind, kRequired>("parameters"),
    field<&ToolDefinitionV1::strict, BoolKind, kOptional>("strict"),
};
constexpr Record<ToolDefinitionV1> kToolDefinition{{"struct ToolDefinitionV1", kToolDefinitionFields}};
using ToolDefinitionKind = RecordKind<ToolDefinitionV1, &kToolDefinition>;

constexpr Field kThinkingFields[] = {
    field<&ThinkingV1::enabled, BoolKind, kRequired>("enabled"),
    field<&ThinkingV1::budget_tokens, U64Kind, kOptional>("budget_tokens"),
};
constexpr Record<ThinkingV1> kThinking{{"struct ThinkingV1", kThinkingFields}};
using ThinkingKind = RecordKind<ThinkingV1, &kThinking>;

using Meta = RequestMetadataV1;
constexpr Field kMetadataFields[] = {
    field<&Meta::session_id, StringKind, kOptional>("session_id"),
    field<&Meta::virtual_key_id, StringKind, kOptional>("virtual_key_id"),
    field<&Meta::subject_id, StringKind, kOptional>("subject_id"),
    field<&Meta::group_id, StringKind, kOptional>("group_id"),
    field<&Meta::route, StringKind, kOptional>("route"),
    field<&Meta::idempotency_key, StringKind, kOptional>("idempotency_key"),
    field<&Meta::run_id, StringKind, kOptional>("run_id"),
    field<&Meta::step_id, StringKind, kOptional>("step_id"),
    field<&Meta::parent_id, StringKind, kOptional>("parent_id"),
    field<&Meta::trace_context, StringKind, kOptional>("trace_context"),
};
constexpr Record<Meta> kMetadata{{"struct RequestMetadataV1", kMetadataFields}};
using MetadataKind = RecordKind<Meta, &kMetadata>;

using Req = ChatRequestV1;
// Declaration order is the positional order of a request array, and only model and messages are
// required. Each defaulted field keeps the value that ChatRequestV1 gives it when the key is
// absent.
constexpr Field kRequestFields[] = {
    field<&Req::schema_version, StringKind, kDefaulted>("schema_version"),
    field<&Req::model, StringKind, kRequired>("model"),
    field<&Req::messages, ListKind<ChatMessageKind>, kRequired>("messages"),
    field<&Req::tools, ListKind<ToolDefinitionKind>, kDefaulted>("tools"),
    field<&Req::tool_choice, ToolChoiceKind, kOptional>("tool_choice"),
    field<&Req::temperature, F64Kind, kOptional>("temperature"),
    field<&Req::max_output_tokens, U64Kind, kOptional>("max_output_tokens"),
    field<&Req::stop, ListKind<StringKind>, kOptional>("stop"),
    field<&Req::response_format, AnyKind, kOptional>("response_format"),
    field<&Req::seed, I64Kind, kOptional>("seed"),
    field<&Req::metadata, MetadataKind, kDefaulted>("metadata"),
    field<&Req::reasoning_effort, StringKind, kOptional>("reasoning_effort"),
    field<&Req::thinking, ThinkingKind, kOptional>("thinking"),
    field<&Req::include_native_response, BoolKind, kDefaulted>("include_native_response"),
    field<&Req::extensions, MapKind, kDefaulted>("extensions"),
};
constexpr Record<Req> kRequest{{"struct ChatRequestV1", kRequestFields}};
static_assert(std::size(kRequestFields) <= 64, "the record readers track given fields in a 64-bit mask");
using RequestKind = RecordKind<Req, &kRequest>;

}  // namespace

// The cursor covers the whole text. The request reader positions its own errors, and a successful
// read leaves the cursor just past the closing bracket.
json::ReadResult<ChatRequestV1> read_chat_request_json(std::string_view text) {
  TextReader in(text);
  auto request = RequestKind::text(in);
  if (!request.ok()) {
    json::ReadError e = std::move(request).error();
    in.fix_position(e);  // the record has placed its own errors; this is a backstop
    return fail(std::move(e));
  }
  // Runs only after a successful record read; its error is returned as it stands.
  KORVEL_TRY(in.end_document());
  // The request is returned only after the document end has been checked; the request read's
  // faults returned earlier with nothing of it kept.
  return request;
}

// These text steps read one value at the caller's cursor and skip the end_document check, so the
// caller decides what may follow.
json::ReadResult<RequestMetadataV1> read_request_metadata(TextReader& in) { return MetadataKind::text(in); }
json::ReadResult<ThinkingV1> read_thinking(TextReader& in) { return ThinkingKind::text(in); }
json::ReadResult<ToolDefinitionV1> read_tool_definition(TextReader& in) { return ToolDefinitionKind::text(in); }
json::ReadResult<ChatMessageV1> read_chat_message(TextReader& in) { return ChatMessageKind::text(in); }
json::ReadResult<ToolChoiceV1> read_tool_choice(TextReader& in) { return ToolChoiceKind::text(in); }
// These tree steps read a node that is already buffered, and their errors carry no position for
// the caller to place.
json::ReadResult<MessageContent> read_message_content(const Node& node) { return MessageContentKind::tree(node); }
json::ReadResult<ToolCallV1> read_tool_call(const Node& node) { return ToolCallKind::tree(node); }
json::ReadResult<ContentPart> read_content_part(const Node& node) { return ContentPartKind::tree(node); }

}  // namespace korvel::contract
