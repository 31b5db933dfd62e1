/*
 * Translates the provider-neutral chat contract to and from Gemini's generateContent JSON and
 * registers both directions in kGeminiCodec. The encoder first validates the request and copies
 * any extensions["gemini"] object as the base body. It then builds the tool-call id table that
 * tool results need and walks the messages into "contents" and system parts. Tools, tool choice
 * and a merged "generationConfig" are added last. The buffered decoder reads only the body's first
 * candidate, splitting its parts into text, reasoning and tool calls, and shares is_gemini_thought
 * and read_gemini_function_call with the stream decoder.
 */
#include "korvel/codecs/gemini.h"

#include <cmath>
#include <map>
#include <type_traits>
#include <utility>
#include <variant>

#include "korvel/codecs/codec_support.h"
#include "korvel/codecs/messages.h"
#include "korvel/contract/content_writer.h"
#include "korvel/contract/validate.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"

namespace korvel::codecs {
namespace {

using contract::ChatMessageV1;
using contract::ContentPart;
using contract::FinishReasonV1;
using json::Value;
using transport::ProviderError;
using transport::ProviderResult;

// map_gemini_finish_reason looks reasons up here; four distinct block reasons all collapse to
// ContentFilter.
constexpr FinishReasonRow kFinishReasons[] = {
    {"STOP", FinishReasonV1::Stop},
    {"MAX_TOKENS", FinishReasonV1::Length},
    {"SAFETY", FinishReasonV1::ContentFilter},
    {"BLOCKLIST", FinishReasonV1::ContentFilter},
    {"RECITATION", FinishReasonV1::ContentFilter},
    {"PROHIBITED_CONTENT", FinishReasonV1::ContentFilter},
};

Value text_part(std::string text) {
  json::Object o;
  o.set("text", Value(std::move(text)));
  return Value(std::move(o));
}

// Used for image URLs without the data-URL prefix and for file parts that carry a file_id.
Value file_data(std::string uri) {
  json::Object file;
  file.set("fileUri", Value(std::move(uri)));
  json::Object o;
  o.set("fileData", Value(std::move(file)));
  return Value(std::move(o));
}

// The data string goes out as given, with no re-encoding.
Value inline_data(std::string mime_type, std::string data) {
  json::Object inline_object;
  inline_object.set("mimeType", Value(std::move(mime_type)));
  inline_object.set("data", Value(std::move(data)));
  json::Object o;
  o.set("inlineData", Value(std::move(inline_object)));
  return Value(std::move(o));
}

// The encoder uses only the roles "user" and "model"; tool results also travel as "user".
Value content(std::string_view role, json::Array parts) {
  json::Object o;
  o.set("role", Value(role));
  o.set("parts", Value(std::move(parts)));
  return Value(std::move(o));
}

// Tool call id -> function name over every assistant message; a repeated id
// keeps the name of its last occurrence.
std::map<std::string, std::string, std::less<>> tool_name_table(const contract::ChatRequestV1& request) {
  std::map<std::string, std::string, std::less<>> names;
  for (const ChatMessageV1& message : request.messages) {
    if (const auto* assistant = std::get_if<ChatMessageV1::Assistant>(&message.value)) {
      // A repeated id overwrites the earlier name. The table covers the whole request, so a tool
      // result finds its call whether the assistant message comes before or after it.
      for (const contract::ToolCallV1& call : assistant->tool_calls) names[call.id] = call.name;
    }
  }
  return names;
}

// The arguments text must parse as one JSON value, which is sent as a nested object rather than a
// string; a parse failure refuses the whole request. For example '{"city":"Oslo"}' becomes
// {"functionCall":{"name":…,"args":{"city":"Oslo"},"id":…}}.
ProviderResult<Value> function_call_part(const contract::ToolCallV1& call) {
  auto args = json::parse(call.arguments);
  if (!args.ok()) return fail(tool_arguments_refusal(call, args.error()));
  json::Object function;
  function.set("name", Value(call.name));
  function.set("args", std::move(args).value());
  function.set("id", Value(call.id));
  json::Object o;
  o.set("functionCall", Value(std::move(function)));
  return Value(std::move(o));
}

// `name` comes from tool_name_table, because a tool message carries only the call id. Text content
// becomes a string "output"; part content becomes an array in the contract's own part form, not
// Gemini parts.
Value function_response_part(std::string name, const ChatMessageV1::Tool& tool) {
  Value output;
  if (const auto* text = tool.content.text()) {
    output = Value(*text);
  } else {
    json::Array parts;
    // Content holds either text or parts, so parts() is dereferenced once text() is null.
    parts.reserve(tool.content.parts()->size());
    for (const ContentPart& part : *tool.content.parts()) parts.push_back(contract::content_part_to_value(part));
    output = Value(std::move(parts));
  }
  json::Object response;
  response.set("output", std::move(output));
  json::Object function;
  function.set("name", Value(std::move(name)));
  function.set("id", Value(tool.tool_call_id));
  function.set("response", Value(std::move(response)));
  json::Object o;
  o.set("functionResponse", Value(std::move(function)));
  return Value(std::move(o));
}

// Required maps to "ANY". A named function also maps to "ANY", limited by allowedFunctionNames to
// that one name, e.g. {"mode":"ANY","allowedFunctionNames":["get_weather"]}.
Value function_calling_config(const contract::ToolChoiceV1& choice) {
  json::Object config;
  if (const auto* mode = std::get_if<contract::ToolChoiceMode>(&choice.value)) {
    switch (*mode) {
      case contract::ToolChoiceMode::None: config.set("mode", Value("NONE")); break;
      case contract::ToolChoiceMode::Auto: config.set("mode", Value("AUTO")); break;
      case contract::ToolChoiceMode::Required: config.set("mode", Value("ANY")); break;
    }
  } else {
    json::Array allowed;
    // Any choice that is not a mode is read as the named-function alternative.
    allowed.emplace_back(std::get<contract::ToolChoiceV1::Function>(choice.value).name);
    config.set("mode", Value("ANY"));
    config.set("allowedFunctionNames", Value(std::move(allowed)));
  }
  json::Object o;
  o.set("functionCallingConfig", Value(std::move(config)));
  return Value(std::move(o));
}

}  // namespace

ProviderResult<Value> encode_gemini_content_parts(const ContentPart& part) {
  return std::visit(
      [](const auto& p) -> ProviderResult<Value> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ContentPart::Text>) {
          return text_part(p.text);
        } else if constexpr (std::is_same_v<P, ContentPart::ImageUrl>) {
          const std::string_view url = p.image_url;
          if (!url.starts_with(kDataUrlPrefix)) return file_data(p.image_url);
          // Whatever follows the prefix must split into a mime type and data; if it can't, the
          // request is refused.
          const auto split = split_base64_data_url(url.substr(kDataUrlPrefix.size()));
          if (!split) return fail(refuse(msg::kGeminiInvalidDataUrl));
          return inline_data(std::string(split->first), std::string(split->second));
        } else if constexpr (std::is_same_v<P, ContentPart::InputAudio>) {
          // The mime type is built from the format, e.g. "wav" gives "audio/wav".
          return inline_data("audio/" + p.format, p.data);
        } else {
          // A file part can be sent only by reference, so one without file_id is refused.
          if (!p.file_id) return fail(refuse(msg::kGeminiFileNeedsId));
          return file_data(*p.file_id);
        }
      },
      part.value);
}

// Text content always yields one text part, even when empty. Part content stops at the first
// refused part via KORVEL_TRY.
ProviderResult<json::Array> gemini_message_parts(const contract::MessageContent& content) {
  json::Array parts;
  if (const auto* text = content.text()) {
    parts.push_back(text_part(*text));
    return parts;
  }
  parts.reserve(content.parts()->size());
  for (const ContentPart& part : *content.parts()) parts.push_back(KORVEL_TRY(encode_gemini_content_parts(part)));
  return parts;
}

ProviderResult<Value> encode_gemini_request(const contract::ChatRequestV1& request) {
  if (Status valid = contract::validate_chat_request(request); !valid.ok()) {
    return fail(ProviderError::invalid_request(std::move(valid.error().message)));
  }

  json::Object body;
  // Native fields in the extension pass through untouched, but keys set below overwrite same-named
  // ones. For example, an extension {"safetySettings":…,"contents":…} keeps safetySettings while
  // its contents are replaced.
  if (const Value* extension = request.extensions.find(kGeminiExtensionKey); extension && extension->is_object()) {
    body = *extension->as_object();
  }
  const auto tool_names = tool_name_table(request);

  json::Array contents;
  json::Array system_parts;
  for (const ChatMessageV1& message : request.messages) {
    // System and developer messages leave no entry in contents. Their parts are concatenated, in
    // message order, into the single systemInstruction.
    if (const auto* m = std::get_if<ChatMessageV1::System>(&message.value)) {
      for (Value& part : KORVEL_TRY(gemini_message_parts(m->content))) system_parts.push_back(std::move(part));
    } else if (const auto* m = std::get_if<ChatMessageV1::Developer>(&message.value)) {
      for (Value& part : KORVEL_TRY(gemini_message_parts(m->content))) system_parts.push_back(std::move(part));
    } else if (const auto* m = std::get_if<ChatMessageV1::User>(&message.value)) {
      contents.push_back(content("user", KORVEL_TRY(gemini_message_parts(m->content))));
    } else if (const auto* m = std::get_if<ChatMessageV1::Assistant>(&message.value)) {
      json::Array parts;
      if (m->content) parts = KORVEL_TRY(gemini_message_parts(*m->content));
      if (m->refusal) parts.push_back(text_part(*m->refusal));
      for (const contract::ToolCallV1& call : m->tool_calls) parts.push_back(KORVEL_TRY(function_call_part(call)));
      contents.push_back(content("model", std::move(parts)));
    } else if (const auto* m = std::get_if<ChatMessageV1::Tool>(&message.value)) {
      const auto name = tool_names.find(m->tool_call_id);
      if (name == tool_names.end()) {
        return fail(ProviderError::invalid_request(std::string(msg::kGeminiUnknownToolCallIdPrefix) + m->tool_call_id));
      }
      json::Array parts;
      parts.push_back(function_response_part(name->second, *m));
      contents.push_back(content("user", std::move(parts)));
    } else {
      return fail(refuse(msg::kGeminiFunctionRole));
    }
  }
  body.set("contents", Value(std::move(contents)));
  // systemInstruction is omitted entirely when there were no system or developer parts.
  if (!system_parts.empty()) {
    json::Object instruction;
    instruction.set("parts", Value(std::move(system_parts)));
    body.set("systemInstruction", Value(std::move(instruction)));
  }
  // All tools share one element of "tools" through its functionDeclarations array.
  if (!request.tools.empty()) {
    json::Array declarations;
    declarations.reserve(request.tools.size());
    for (const contract::ToolDefinitionV1& tool : request.tools) {
      declarations.push_back(contract::tool_definition_to_value(tool));
    }
    json::Object tools;
    tools.set("functionDeclarations", Value(std::move(declarations)));
    json::Array list;
    list.emplace_back(std::move(tools));
    body.set("tools", Value(std::move(list)));
  }
  if (request.tool_choice) body.set("toolConfig", function_calling_config(*request.tool_choice));

  json::Object generation;
  // The request's sampling fields are merged over the extension's generationConfig. For example,
  // {"topK":40,"temperature":1} with request temperature 0.2 becomes
  // {"topK":40,"temperature":0.2}.
  if (Value* existing = body.find("generationConfig"); existing && existing->is_object()) {
    generation = std::move(*existing->as_object());
  }
  // This removes a non-object generationConfig from the extension, and keeps the key away when the
  // merge below leaves nothing.
  body.remove("generationConfig");
  if (request.temperature) {
    // JSON has no NaN or infinity, so a non-finite temperature is written as an empty Value()
    // instead of a number.
    generation.set("temperature",
                   std::isfinite(*request.temperature) ? Value::from_f64(*request.temperature) : Value());
  }
  if (request.max_output_tokens) generation.set("maxOutputTokens", Value::from_u64(*request.max_output_tokens));
  if (request.stop) {
    json::Array stop;
    stop.reserve(request.stop->size());
    for (const std::string& s : *request.stop) stop.emplace_back(s);
    generation.set("stopSequences", Value(std::move(stop)));
  }
  // Disabled thinking sends a budget of 0. Enabled thinking with a budget sends that budget.
  // Enabled thinking without one still sends an empty thinkingConfig object.
  if (request.thinking) {
    json::Object thinking;
    if (!request.thinking->enabled) {
      thinking.set("thinkingBudget", Value::from_u64(0));
    } else if (request.thinking->budget_tokens) {
      thinking.set("thinkingBudget", Value::from_u64(*request.thinking->budget_tokens));
    }
    generation.set("thinkingConfig", Value(std::move(thinking)));
  }
  if (!generation.empty()) body.set("generationConfig", Value(std::move(generation)));
  return Value(std::move(body));
}

// Only a boolean true counts; a missing member or a string "true" does not.
bool is_gemini_thought(json::Element part) { return part.get("thought").as_bool() == std::optional<bool>(true); }

// fallback_index 2 with no string "id" gives "gemini_call_2".
contract::ToolCallV1 read_gemini_function_call(json::Element function_call, std::uint64_t fallback_index) {
  contract::ToolCallV1 call;
  if (const auto id = function_call.get("id").as_string()) {
    call.id = *id;
  } else {
    call.id = std::string(kGeminiCallIdPrefix) + std::to_string(fallback_index);
  }
  if (const auto name = function_call.get("name").as_string()) call.name = *name;
  const json::Element args = function_call.get("args");
  // A missing args element tests false, and the arguments become the text "null".
  call.arguments = args ? json::to_json(args) : std::string("null");
  return call;
}

contract::FinishReasonV1 map_gemini_finish_reason(std::string_view reason) noexcept {
  return lookup_finish_reason(kFinishReasons, reason);
}

// Only candidate 0 is read, even when several were asked for.
ProviderResult<contract::ChatResponseV1> decode_gemini_response(json::Element body, const metering::ParsedUsage& usage,
                                                                std::string_view request_model, bool keep_native) {
  const json::Element candidate = body.pointer("/candidates/0");
  if (!candidate) return fail(ProviderError::transport(std::string(msg::kGeminiNoCandidate)));
  const json::Element parts = candidate.pointer("/content/parts");
  if (!parts.is_array()) return fail(ProviderError::transport(std::string(msg::kGeminiNoParts)));

  contract::ChatResponseV1 response;
  std::string text;
  std::string reasoning;
  // position counts every part, not only calls. In parts [text, functionCall] an id-less call
  // therefore takes fallback index 1.
  std::uint64_t position = 0;
  for (const json::Element part : parts.elements()) {
    if (const auto t = part.get("text").as_string()) (is_gemini_thought(part) ? reasoning : text) += *t;
    if (const json::Element call = part.get("functionCall")) {
      response.output.tool_calls.push_back(read_gemini_function_call(call, position));
    }
    ++position;
  }
  // Content stays unset when no non-thought text arrived, e.g. a reply made only of tool calls.
  if (!text.empty()) response.output.content = contract::MessageContent{std::move(text)};
  if (const auto reason = candidate.get("finishReason").as_string()) {
    response.finish_reason = map_gemini_finish_reason(*reason);
  }
  if (const auto id = body.get("responseId").as_string()) response.id = std::string(*id);
  const auto model = body.get("modelVersion").as_string();
  // When the body names no modelVersion, the requested model name is used.
  response.model = std::string(model ? *model : request_model);

  response.usage = buffered_usage(usage);

  // Reasoning is kept whether or not the native body is copied.
  if (keep_native) response.extensions.set(std::string(kGeminiExtensionKey), body.to_value());
  if (!reasoning.empty()) response.extensions.set("reasoning", Value(std::move(reasoning)));
  return response;
}

bool asks_several_gemini_candidates(const contract::ChatRequestV1& request) {
  return asks_several_answers(request, kGeminiExtensionKey, "/generationConfig/candidateCount");
}

// ---------------------------------------------------------------------------
// The family in the shared call sequence

constinit const FamilyCodec kGeminiCodec{
    .provider_id = "gemini",
    .extension_key = kGeminiExtensionKey,
    .encode = &encode_gemini_request,
    .decode = &decode_gemini_response,
    .new_stream_decoder = &new_gemini_stream_decoder,
    .asks_several_choices = &asks_several_gemini_candidates,
    .new_choice_zero_stream_decoder = &new_gemini_candidate_zero_stream_decoder,
};

}  // namespace korvel::codecs
