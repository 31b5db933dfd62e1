/*
 * Encodes neutral chat requests into Responses API bodies, decodes buffered Responses bodies back,
 * and publishes the family's codec entry. encode_responses_request starts from the request's
 * extension object, builds input items per message, sets the typed fields over it, and runs
 * apply_codex last so its rewrites win. decode_responses_response walks the output items, gathers
 * text, refusal and function calls, and takes usage, outcome and finish reason from
 * responses_status and map_responses_finish_reason.
 */
#include "korvel/codecs/responses.h"

#include <cmath>
#include <memory>
#include <utility>
#include <variant>

#include "korvel/base/strings.h"
#include "korvel/codecs/codec_support.h"
#include "korvel/codecs/messages.h"
#include "korvel/contract/content_writer.h"
#include "korvel/contract/validate.h"

namespace korvel::codecs {
namespace {

using contract::ChatMessageV1;
using contract::ContentPart;
using contract::FinishReasonV1;
using json::Value;
using transport::ProviderError;
using transport::ProviderResult;

// A null holder or a missing key gives nullptr, and so does a member that is not a string.
const std::string* string_member(const Value* holder, std::string_view key) {
  const Value* v = holder ? holder->get(key) : nullptr;
  return v ? v->as_string() : nullptr;
}

Value text_item(std::string_view type, std::string text) {
  json::Object o;
  o.set("type", Value(type));
  o.set("text", Value(std::move(text)));
  return Value(std::move(o));
}

// The output of a function_call_output item: a text as a JSON string, parts
// in their neutral form (nothing is refused here).
Value tool_output(const contract::MessageContent& content) {
  // Text content becomes a bare JSON string. Part content becomes an array of each part's neutral
  // value, audio and files included.
  if (const auto* text = content.text()) return Value(*text);
  json::Array parts;
  parts.reserve(content.parts()->size());
  for (const ContentPart& part : *content.parts()) parts.push_back(contract::content_part_to_value(part));
  return Value(std::move(parts));
}

// The input items of one message, appended to `items`.
ProviderResult<void> append_message_items(const ChatMessageV1& message, bool codex, json::Array& items) {
  return std::visit(
      [&](const auto& m) -> ProviderResult<void> {
        using M = std::decay_t<decltype(m)>;
        // In Codex mode system and developer messages produce no input items.
        // responses_codex_instructions folds their text into "instructions" instead.
        if constexpr (std::is_same_v<M, ChatMessageV1::Developer> || std::is_same_v<M, ChatMessageV1::System>) {
          if (codex) return {};
          items.push_back(KORVEL_TRY(responses_message_item(contract::chat_message_role(message), m.content, false)));
        } else if constexpr (std::is_same_v<M, ChatMessageV1::User>) {
          items.push_back(KORVEL_TRY(responses_message_item("user", m.content, false)));
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Assistant>) {
          // Assistant content is encoded output-side, as output_text. Any non-text part therefore
          // fails the request.
          if (m.content) items.push_back(KORVEL_TRY(responses_message_item("assistant", *m.content, true)));
          // A refusal gets its own assistant message item, placed after the content item and
          // before the function_call items.
          if (m.refusal) {
            json::Object refusal;
            refusal.set("type", Value("refusal"));
            refusal.set("refusal", Value(*m.refusal));
            json::Array content;
            content.emplace_back(std::move(refusal));
            json::Object item;
            item.set("type", Value("message"));
            item.set("role", Value("assistant"));
            item.set("content", Value(std::move(content)));
            items.emplace_back(std::move(item));
          }
          encode_responses_function_call_items(m.tool_calls, items);
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Tool>) {
          json::Object item;
          item.set("type", Value("function_call_output"));
          item.set("call_id", Value(m.tool_call_id));
          item.set("output", tool_output(m.content));
          items.emplace_back(std::move(item));
        } else {
          // Every role not handled above fails the whole encode, and no items are returned.
          return fail(refuse(msg::kResponsesFunctionRole));
        }
        return {};
      },
      message.value);
}

// The Codex rewrites of an otherwise finished body.
ProviderResult<void> apply_codex(const contract::ChatRequestV1& request, json::Object& body) {
  std::optional<std::string> from_extension;
  // An extension "instructions" counts only when it is a string that is not blank after trimming.
  // Otherwise the joined system and developer text is used.
  if (const Value* v = body.find("instructions"); v && v->is_string() &&
                                                  !trim_unicode_whitespace(*v->as_string()).empty()) {
    from_extension = *v->as_string();
  }
  // This runs even when the extension supplies instructions. A system message with a non-text part
  // therefore fails the request either way.
  std::optional<std::string> joined = KORVEL_TRY(responses_codex_instructions(request.messages));
  std::optional<std::string>& instructions = from_extension ? from_extension : joined;
  // Codex needs instructions. Without a usable extension value or any non-blank system or
  // developer text, the request is refused.
  if (!instructions) return fail(refuse(msg::kCodexInstructionsRequired));
  body.set("instructions", Value(std::move(*instructions)));
  body.set("store", Value(false));
  body.set("stream", Value(true));
  // Codex bodies never send temperature or output limits, even when the typed request set them.
  body.remove("temperature");
  body.remove("max_output_tokens");
  // An "include" from the extension is kept as given. Only a missing one gets the single default
  // entry.
  if (!body.contains("include")) {
    json::Array include;
    include.emplace_back(kCodexDefaultInclude);
    body.set("include", Value(std::move(include)));
  }
  return {};
}

}  // namespace

// --- request -------------------------------------------------------------

ProviderResult<json::Value> encode_responses_request(const contract::ChatRequestV1& request, bool codex) {
  // Validation runs before anything else, so invalid requests fail with the validator's message
  // before any refusal check.
  if (Status valid = contract::validate_chat_request(request); !valid.ok()) {
    return fail(ProviderError::invalid_request(std::move(valid.error().message)));
  }
  if (request.stop) return fail(refuse(msg::kResponsesStop));
  if (request.seed) return fail(refuse(msg::kResponsesSeed));

  json::Object body;
  // The extension object is the starting body. Typed fields set later overwrite its members with
  // the same names, such as "model" and "input".
  if (const Value* extension = request.extensions.find(kResponsesExtensionKey); extension && extension->is_object()) {
    body = *extension->as_object();
  }

  json::Array input;
  input.reserve(request.messages.size());
  for (const ChatMessageV1& message : request.messages) KORVEL_TRY(append_message_items(message, codex, input));
  // Extension "input_items" are appended after the converted history, but only when they form an
  // array. The key is removed in every case, so it is never sent.
  if (Value* raw = body.find("input_items")) {
    if (json::Array* extra = raw->as_array()) {
      for (Value& item : *extra) input.push_back(std::move(item));
    }
    body.remove("input_items");
  }

  body.set("model", Value(request.model));
  body.set("input", Value(std::move(input)));
  if (!request.tools.empty()) {
    json::Array tools;
    encode_responses_tool_definitions(request.tools, tools);
    body.set("tools", Value(std::move(tools)));
  }
  if (request.tool_choice) body.set("tool_choice", responses_tool_choice(*request.tool_choice));
  if (request.temperature) {
    // A non-finite temperature is sent as JSON null rather than as a number.
    body.set("temperature", std::isfinite(*request.temperature) ? Value::from_f64(*request.temperature) : Value());
  }
  if (request.max_output_tokens) body.set("max_output_tokens", Value::from_u64(*request.max_output_tokens));
  if (request.response_format) {
    json::Object text;
    text.set("format", responses_text_format(*request.response_format));
    body.set("text", Value(std::move(text)));
  }
  if (request.reasoning_effort) {
    // reasoning.effort is merged into an existing "reasoning" object from the extension. If that
    // member is not an object, the effort is not written.
    if (!body.contains("reasoning")) body.set("reasoning", Value(json::Object()));
    if (json::Object* reasoning = body.find("reasoning")->as_object()) {
      reasoning->set("effort", Value(*request.reasoning_effort));
    }
  }
  // Applied last so its removals and forced fields override both the extension and the typed
  // fields.
  if (codex) KORVEL_TRY(apply_codex(request, body));
  return Value(std::move(body));
}

ProviderResult<json::Value> responses_message_item(std::string_view role, const contract::MessageContent& content,
                                                   bool output_side) {
  json::Array items;
  if (const auto* text = content.text()) {
    // Plain text becomes a single text item. Its type depends on which side of the conversation
    // the message is on.
    items.push_back(text_item(output_side ? "output_text" : "input_text", *text));
  } else {
    items.reserve(content.parts()->size());
    for (const ContentPart& part : *content.parts()) items.push_back(KORVEL_TRY(responses_history_items(part, output_side)));
  }
  json::Object item;
  item.set("type", Value("message"));
  item.set("role", Value(role));
  item.set("content", Value(std::move(items)));
  return Value(std::move(item));
}

ProviderResult<json::Value> responses_history_items(const ContentPart& part, bool output_side) {
  // Audio is refused first, on either side, before the text case is tried.
  if (std::holds_alternative<ContentPart::InputAudio>(part.value)) return fail(refuse(msg::kResponsesInputAudio));
  if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) {
    return text_item(output_side ? "output_text" : "input_text", text->text);
  }
  // Assistant history can only carry text, so any image or file part on the output side is refused
  // here.
  if (output_side) return fail(refuse(msg::kResponsesAssistantTextOnly));
  json::Object o;
  if (const auto* image = std::get_if<ContentPart::ImageUrl>(&part.value)) {
    o.set("type", Value("input_image"));
    o.set("image_url", Value(image->image_url));
    // Absent optional fields are sent as JSON null rather than left out.
    o.set("detail", string_or_null(image->detail));
  } else {
    const auto& file = std::get<ContentPart::File>(part.value);
    o.set("type", Value("input_file"));
    o.set("file_id", string_or_null(file.file_id));
    o.set("file_data", string_or_null(file.file_data));
    o.set("filename", string_or_null(file.filename));
  }
  return Value(std::move(o));
}

// A mode becomes its bare name string. A specific function becomes {"type":"function","name":...},
// flat with no nested function object.
json::Value responses_tool_choice(const contract::ToolChoiceV1& choice) {
  if (const auto* mode = std::get_if<contract::ToolChoiceMode>(&choice.value)) {
    return Value(contract::tool_choice_mode_name(*mode));
  }
  json::Object o;
  o.set("type", Value("function"));
  o.set("name", Value(std::get<contract::ToolChoiceV1::Function>(choice.value).name));
  return Value(std::move(o));
}

json::Value responses_text_format(const json::Value& response_format) {
  const std::string* type = string_member(&response_format, "type");
  // Formats other than json_schema, and values without a string "type", pass through unchanged.
  if (type == nullptr || *type != "json_schema") return response_format;
  const Value* schema = response_format.get("json_schema");
  // Members are copied from the nested "json_schema" object. If that object or a member is
  // missing, the fallback is used.
  auto copy_or = [schema](std::string_view key, Value fallback) {
    const Value* v = schema ? schema->get(key) : nullptr;
    return v ? *v : std::move(fallback);
  };
  json::Object format;
  format.set("type", Value("json_schema"));
  // The nested form is flattened into the Responses shape.
  // {"type":"json_schema","json_schema":{"name":"n","schema":S}} becomes
  // {"type":"json_schema","name":"n","schema":S,"strict":false}.
  format.set("name", copy_or("name", Value()));
  format.set("schema", copy_or("schema", Value()));
  format.set("strict", copy_or("strict", Value(false)));
  return Value(std::move(format));
}

ProviderResult<std::optional<std::string>> responses_codex_instructions(
    std::span<const contract::ChatMessageV1> messages) {
  std::string joined;
  bool first = true;
  for (const ChatMessageV1& message : messages) {
    const contract::MessageContent* content = nullptr;
    if (const auto* d = std::get_if<ChatMessageV1::Developer>(&message.value)) content = &d->content;
    if (const auto* s = std::get_if<ChatMessageV1::System>(&message.value)) content = &s->content;
    if (content == nullptr) continue;
    // Messages are separated by a blank line. The separator is added even when an earlier message
    // was empty, so "A", "" and "B" join as "A\n\n\n\nB".
    if (!first) joined += "\n\n";
    first = false;
    if (const auto* text = content->text()) {
      joined += *text;
      continue;
    }
    // Parts are concatenated with no separator between them. Any non-text part refuses the whole
    // request.
    for (const ContentPart& part : *content->parts()) {
      const auto* text = std::get_if<ContentPart::Text>(&part.value);
      if (text == nullptr) return fail(refuse(msg::kCodexInstructionsTextOnly));
      joined += text->text;
    }
  }
  // Text that is blank after trimming counts as no instructions, so apply_codex refuses unless the
  // extension supplies them.
  if (trim_unicode_whitespace(joined).empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(joined));
}

void encode_responses_function_call_items(std::span<const contract::ToolCallV1> calls, json::Array& out) {
  // Appends to what `out` already holds. The reserve accounts for the existing items.
  out.reserve(out.size() + calls.size());
  for (const contract::ToolCallV1& call : calls) {
    json::Object o;
    o.set("type", Value("function_call"));
    o.set("call_id", Value(call.id));
    o.set("name", Value(call.name));
    // The arguments are sent as the stored text string, not parsed into JSON.
    o.set("arguments", Value(call.arguments));
    out.emplace_back(std::move(o));
  }
}

void encode_responses_tool_definitions(std::span<const contract::ToolDefinitionV1> tools, json::Array& out) {
  out.reserve(out.size() + tools.size());
  for (const contract::ToolDefinitionV1& tool : tools) {
    json::Object o;
    o.set("type", Value("function"));
    o.set("name", Value(tool.name));
    o.set("description", string_or_null(tool.description));
    o.set("parameters", tool.parameters);
    // The strict flag is sent as JSON null when it is unset.
    o.set("strict", tool.strict ? Value(*tool.strict) : Value());
    out.emplace_back(std::move(o));
  }
}

// --- buffered response ---------------------------------------------------

namespace {

using json::Element;

// These are the incomplete_details reasons this family maps to finish reasons.
constexpr FinishReasonRow kIncompleteReasons[] = {
    {"content_filter", FinishReasonV1::ContentFilter},
    {"max_output_tokens", FinishReasonV1::Length},
};

// Maps the body's status to the usage outcome text. Any other or missing status gives
// kUnknownOutcome.
constexpr std::pair<std::string_view, std::string_view> kStatusOutcomes[] = {
    {"completed", "success"},
    {"incomplete", "incomplete"},
    {"failed", "error"},
};
constexpr std::string_view kUnknownOutcome = "unknown";

}  // namespace

ProviderResult<contract::ChatResponseV1> decode_responses_response(Element body, const metering::ParsedUsage& usage,
                                                                   std::string_view request_model, bool keep_native) {
  const Element output = body.get("output");
  // Only a missing or non-array "output" is an error. Output items without a string "type" are
  // skipped.
  if (!output.is_array()) return fail(ProviderError::transport(std::string(msg::kResponsesNoOutput)));

  contract::ChatResponseV1 response;
  std::string text;
  std::string refusal;
  for (const Element item : output.elements()) {
    const auto type = item.get("type").as_string();
    if (!type) continue;
    if (*type == "message") {
      // Text from all message items is concatenated in order into one content string, and refusals
      // likewise into one refusal string.
      for (const Element part : item.get("content").elements()) {
        const auto part_type = part.get("type").as_string();
        if (!part_type) continue;
        if (*part_type == "output_text") {
          if (const auto s = part.get("text").as_string()) text += *s;
        } else if (*part_type == "refusal") {
          if (const auto s = part.get("refusal").as_string()) refusal += *s;
        }
      }
    } else if (*type == "function_call") {
      const auto call_id = item.get("call_id").as_string();
      const auto name = item.get("name").as_string();
      // A function_call without both call_id and name is dropped. Missing arguments become empty
      // text.
      if (!call_id || !name) continue;
      const auto arguments = item.get("arguments").as_string();
      contract::ToolCallV1 call{.id = std::string(*call_id),
                                .name = std::string(*name),
                                .arguments = std::string(arguments.value_or(std::string_view())),
                                .extensions = {}};
      // Each call keeps its whole native item under the family's extension key.
      call.extensions.set(std::string(kResponsesExtensionKey), item.to_value());
      response.output.tool_calls.push_back(std::move(call));
    }
  }

  response.usage = responses_status(body, usage);
  response.finish_reason = map_responses_finish_reason(body, !response.output.tool_calls.empty());
  if (const auto id = body.get("id").as_string()) response.id = std::string(*id);
  const auto model = body.get("model").as_string();
  response.model = std::string(model ? *model : request_model);
  // Empty text leaves content absent rather than set to an empty string. The same holds for the
  // refusal.
  if (!text.empty()) response.output.content = contract::MessageContent{std::move(text)};
  if (!refusal.empty()) response.output.refusal = std::move(refusal);
  // When asked, the full native body is kept in the response extensions.
  if (keep_native) response.extensions.set(std::string(kResponsesExtensionKey), body.to_value());
  return response;
}

contract::FinishReasonV1 map_responses_finish_reason(Element response, bool tool_calls) {
  // Tool calls decide the reason before the status is read. A completed response with calls
  // reports ToolCalls.
  if (tool_calls) return FinishReasonV1::ToolCalls;
  const auto status = response.get("status").as_string();
  if (!status) return FinishReasonV1::Unknown;
  if (*status == "completed") return FinishReasonV1::Stop;
  if (*status != "incomplete") return FinishReasonV1::Unknown;
  // Only an "incomplete" status reads the nested reason. Other statuses are already Stop
  // (completed) or Unknown.
  const auto reason = response.pointer("/incomplete_details/reason").as_string();
  if (!reason) return FinishReasonV1::Unknown;
  return lookup_finish_reason(kIncompleteReasons, *reason);
}

metering::UsageV2 responses_status(Element response, const metering::ParsedUsage& usage) {
  // Reasoning tokens as the response states them, 0 included.
  metering::UsageV2 out = buffered_usage(usage);
  // Cleared first so that only the response body's own field sets it. A present value of 0 is kept
  // as 0.
  out.reasoning_tokens.reset();
  if (const Element reasoning = response.pointer("/usage/output_tokens_details/reasoning_tokens")) {
    out.reasoning_tokens = reasoning.as_u64();
  }
  std::string_view outcome = kUnknownOutcome;
  if (const auto status = response.get("status").as_string()) {
    for (const auto& [text, mapped] : kStatusOutcomes) {
      // Exact, case-sensitive match against the table.
      if (*status == text) outcome = mapped;
    }
  }
  out.outcome = std::string(outcome);
  return out;
}

// ---------------------------------------------------------------------------
// The family in the shared call sequence

namespace {
transport::ProviderResult<json::Value> encode_plain_responses_request(const contract::ChatRequestV1& request) {
  return encode_responses_request(request, false);
}
}  // namespace

// The codec always encodes the plain flavour, because encode_plain_responses_request passes false.
// The provider id is left empty.
constinit const FamilyCodec kResponsesCodec{
    .provider_id = {},
    .extension_key = kResponsesExtensionKey,
    .encode = &encode_plain_responses_request,
    .decode = &decode_responses_response,
    .new_stream_decoder = &new_responses_stream_decoder,
    .keeps_decoded_outcome = true,
};

}  // namespace korvel::codecs
