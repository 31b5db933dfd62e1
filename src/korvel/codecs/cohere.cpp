/*
 * Encodes a chat request into Cohere's v2 chat body, decodes its buffered response, and registers
 * the family as kCohereCodec for the shared call sequence. The encoder validates the request and
 * starts from a copy of the family's extension object when it is one. It then overwrites the typed
 * keys, with messages built by encode_cohere_messages, which turns each content into an array of
 * typed entries and reuses the Chat Completions tool-call encoder. The decoder joins the message
 * text, keeps tool calls whose id, name and arguments are all strings, maps the finish reason
 * through the table and copies the usage the transport parsed.
 */
#include "korvel/codecs/cohere.h"

#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "korvel/codecs/chat_completions.h"
#include "korvel/codecs/codec_support.h"
#include "korvel/codecs/messages.h"
#include "korvel/contract/validate.h"

namespace korvel::codecs {
namespace {

using contract::ChatMessageV1;
using contract::ContentPart;
using contract::FinishReasonV1;
using json::Value;
using transport::ProviderError;
using transport::ProviderResult;

// Names are exact and case-sensitive; any other text reads Unknown through lookup_finish_reason,
// so "complete" in lowercase is Unknown.
constexpr FinishReasonRow kFinishReasons[] = {
    {"COMPLETE", FinishReasonV1::Stop},
    {"STOP_SEQUENCE", FinishReasonV1::Stop},
    {"MAX_TOKENS", FinishReasonV1::Length},
    {"TOOL_CALL", FinishReasonV1::ToolCalls},
};

Value text_entry(std::string text) {
  json::Object o;
  o.set("type", Value("text"));
  o.set("text", Value(std::move(text)));
  return Value(std::move(o));
}

// Text and image parts convert; any other alternative of the part fails with InvalidRequest, and
// the callers pass that error up through KORVEL_TRY, so the whole request is refused.
ProviderResult<Value> content_entry(const ContentPart& part) {
  if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) return text_entry(text->text);
  if (const auto* image = std::get_if<ContentPart::ImageUrl>(&part.value)) {
    json::Object url;
    url.set("url", Value(image->image_url));
    // An absent detail is written as null, so the "detail" key is present in every image entry.
    url.set("detail", image->detail ? Value(*image->detail) : Value());
    json::Object o;
    o.set("type", Value("image_url"));
    o.set("image_url", Value(std::move(url)));
    return Value(std::move(o));
  }
  return fail(ProviderError::invalid_request(std::string(msg::kCohereAudioFile)));
}

// Plain text content becomes a one-entry array; part content keeps part order, and the first part
// that cannot convert ends the conversion with its error.
ProviderResult<json::Array> content_array(const contract::MessageContent& content) {
  json::Array out;
  if (const auto* text = content.text()) {
    out.push_back(text_entry(*text));
    return out;
  }
  out.reserve(content.parts()->size());
  for (const ContentPart& part : *content.parts()) out.push_back(KORVEL_TRY(content_entry(part)));
  return out;
}

Value message_object(std::string_view role, json::Array content) {
  json::Object o;
  o.set("role", Value(role));
  o.set("content", Value(std::move(content)));
  return Value(std::move(o));
}

Value tool_object(const contract::ToolDefinitionV1& tool) {
  json::Object function;
  function.set("name", Value(tool.name));
  function.set("description", tool.description ? Value(*tool.description) : Value());
  function.set("parameters", tool.parameters);
  function.set("strict", tool.strict ? Value(*tool.strict) : Value());
  json::Object o;
  o.set("type", Value("function"));
  o.set("function", Value(std::move(function)));
  return Value(std::move(o));
}

// A mode maps to the upper-case names NONE, AUTO and REQUIRED; a choice that is not a mode is read
// as the Function alternative and sent as a named function.
Value tool_choice_value(const contract::ToolChoiceV1& choice) {
  if (const auto* mode = std::get_if<contract::ToolChoiceMode>(&choice.value)) {
    switch (*mode) {
      case contract::ToolChoiceMode::None: return Value("NONE");
      case contract::ToolChoiceMode::Auto: return Value("AUTO");
      case contract::ToolChoiceMode::Required: return Value("REQUIRED");
    }
  }
  json::Object function;
  function.set("name", Value(std::get<contract::ToolChoiceV1::Function>(choice.value).name));
  json::Object o;
  o.set("type", Value("function"));
  o.set("function", Value(std::move(function)));
  return Value(std::move(o));
}

}  // namespace

ProviderResult<json::Array> encode_cohere_messages(std::span<const ChatMessageV1> messages) {
  json::Array out;
  out.reserve(messages.size());
  for (const ChatMessageV1& message : messages) {
    // System and developer messages both go out with role "system".
    if (const auto* m = std::get_if<ChatMessageV1::System>(&message.value)) {
      out.push_back(message_object("system", KORVEL_TRY(content_array(m->content))));
    } else if (const auto* m = std::get_if<ChatMessageV1::Developer>(&message.value)) {
      out.push_back(message_object("system", KORVEL_TRY(content_array(m->content))));
    } else if (const auto* m = std::get_if<ChatMessageV1::User>(&message.value)) {
      out.push_back(message_object("user", KORVEL_TRY(content_array(m->content))));
    } else if (const auto* m = std::get_if<ChatMessageV1::Assistant>(&message.value)) {
      // An assistant message with neither content nor refusal still sends an empty content array.
      json::Array content;
      if (m->content) content = KORVEL_TRY(content_array(*m->content));
      // A refusal is appended as one more text entry after any content.
      if (m->refusal) content.push_back(text_entry(*m->refusal));
      Value o = message_object("assistant", std::move(content));
      if (!m->tool_calls.empty()) {
        // Cohere v2 writes tool calls in the Chat Completions shape.
        json::Array calls;
        calls.reserve(m->tool_calls.size());
        for (const contract::ToolCallV1& call : m->tool_calls) calls.push_back(encode_chat_tool_call(call));
        o.as_object()->set("tool_calls", Value(std::move(calls)));
      }
      out.push_back(std::move(o));
    } else if (const auto* m = std::get_if<ChatMessageV1::Tool>(&message.value)) {
      Value o = message_object("tool", KORVEL_TRY(content_array(m->content)));
      o.as_object()->set("tool_call_id", Value(m->tool_call_id));
      out.push_back(std::move(o));
    } else {
      // Any other message alternative refuses the whole list; no partial array is returned.
      return fail(ProviderError::invalid_request(std::string(msg::kCohereFunctionRole)));
    }
  }
  return out;
}

ProviderResult<Value> encode_cohere_request(const contract::ChatRequestV1& request) {
  // Validation runs before anything is built, and the validator's message is passed through
  // unchanged as the InvalidRequest text.
  if (Status valid = contract::validate_chat_request(request); !valid.ok()) {
    return fail(ProviderError::invalid_request(std::move(valid.error().message)));
  }
  json::Object body;
  // A non-object extension is ignored. Keys set below overwrite extension keys of the same name,
  // so an extension "model" never survives, while extension keys with no typed counterpart pass
  // through untouched.
  if (const Value* extension = request.extensions.find(kCohereExtensionKey); extension && extension->is_object()) {
    body = *extension->as_object();
  }
  body.set("model", Value(request.model));
  body.set("messages", Value(KORVEL_TRY(encode_cohere_messages(request.messages))));
  if (!request.tools.empty()) {
    json::Array tools;
    tools.reserve(request.tools.size());
    for (const contract::ToolDefinitionV1& tool : request.tools) tools.push_back(tool_object(tool));
    body.set("tools", Value(std::move(tools)));
  }
  if (request.tool_choice) body.set("tool_choice", tool_choice_value(*request.tool_choice));
  if (request.temperature) {
    // A non-finite temperature such as NaN or infinity is written as null, since JSON has no such
    // number; 0.7 is written as 0.7.
    body.set("temperature", std::isfinite(*request.temperature) ? Value::from_f64(*request.temperature) : Value());
  }
  // max_output_tokens goes out under "max_tokens", and stop under "stop_sequences".
  if (request.max_output_tokens) body.set("max_tokens", Value::from_u64(*request.max_output_tokens));
  if (request.stop) {
    json::Array stop;
    stop.reserve(request.stop->size());
    for (const std::string& s : *request.stop) stop.emplace_back(s);
    body.set("stop_sequences", Value(std::move(stop)));
  }
  if (request.seed) body.set("seed", Value::from_i64(*request.seed));
  if (request.response_format) body.set("response_format", *request.response_format);
  return Value(std::move(body));
}

// Concatenates each element's string "text" with no separator and skips elements without one:
// [{"text":"a"},{"type":"x"},{"text":"b"}] gives "ab".
std::string join_cohere_text(json::Element content) {
  std::string out;
  for (json::Element element : content.elements()) {
    if (const auto text = element.get("text").as_string()) out += *text;
  }
  return out;
}

// Unlike read_chat_tool_call, a call whose arguments are missing or not a string is dropped rather
// than kept with empty arguments.
std::optional<contract::ToolCallV1> read_cohere_tool_call(json::Element call) {
  const auto id = call.get("id").as_string();
  const auto name = string_at(call, "/function/name");
  const auto arguments = string_at(call, "/function/arguments");
  if (!id || !name || !arguments) return std::nullopt;
  return contract::ToolCallV1{
      .id = std::string(*id), .name = std::string(*name), .arguments = std::string(*arguments), .extensions = {}};
}

contract::FinishReasonV1 map_cohere_finish_reason(std::string_view reason) noexcept {
  return lookup_finish_reason(kFinishReasons, reason);
}

ProviderResult<contract::ChatResponseV1> decode_cohere_response(json::Element body, const metering::ParsedUsage& usage,
                                                                std::string_view request_model, bool keep_native) {
  const json::Element message = body.get("message");
  // Only an absent "message" fails the decode, with a Transport error.
  if (!message) return fail(ProviderError::transport(std::string(msg::kCohereNoMessage)));

  contract::ChatResponseV1 response;
  std::string text = join_cohere_text(message.get("content"));
  // Empty joined text leaves the output content unset instead of holding an empty string.
  if (!text.empty()) response.output.content = contract::MessageContent{std::move(text)};
  for (json::Element call : message.get("tool_calls").elements()) {
    if (auto decoded = read_cohere_tool_call(call)) response.output.tool_calls.push_back(std::move(*decoded));
  }
  if (const auto id = body.get("id").as_string()) response.id = std::string(*id);
  // The model is always the request's; the body's is not read.
  response.model = std::string(request_model);
  // A finish_reason that is absent or not a string leaves the response's finish reason at its
  // default.
  if (const auto reason = body.get("finish_reason").as_string()) {
    response.finish_reason = map_cohere_finish_reason(*reason);
  }
  response.usage = buffered_usage(usage);
  // The native copy is an owning Value, so the response does not refer to the body's document
  // after this returns.
  if (keep_native) response.extensions.set(std::string(kCohereExtensionKey), body.to_value());
  return response;
}

// ---------------------------------------------------------------------------
// The family in the shared call sequence

constinit const FamilyCodec kCohereCodec{
    .provider_id = "cohere",
    .extension_key = kCohereExtensionKey,
    .encode = &encode_cohere_request,
    .decode = &decode_cohere_response,
    .new_stream_decoder = &new_cohere_stream_decoder,
};

}  // namespace korvel::codecs
