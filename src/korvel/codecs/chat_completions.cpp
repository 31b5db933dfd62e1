/*
 * Builds the OpenAI Chat Completions request body and decodes buffered responses; kChatCodec
 * exposes both to the shared family call sequence. encode_chat_request validates the request and
 * starts from the extensions["openai"] object. It then sets the typed keys over that object,
 * building messages, content parts, tool calls and tools with the encode_chat_* functions.
 * decode_chat_response reads choice 0 of the body, its tool calls through read_chat_tool_call and
 * its usage through read_chat_usage. The Kimi K3 rules are a separate step that the backend runs
 * on a request before encoding it.
 */
#include "korvel/codecs/chat_completions.h"

#include <array>
#include <cmath>
#include <utility>
#include <variant>

#include "korvel/codecs/codec_support.h"
#include "korvel/codecs/messages.h"
#include "korvel/contract/validate.h"

namespace korvel::codecs {
namespace {

using contract::ChatMessageV1;
using contract::ContentPart;
using contract::FinishReasonV1;
using json::Value;

// The rules apply only when the provider is exactly "moonshot" and the model starts with
// "kimi-k3". kKimiEfforts lists the reasoning_effort values allowed in extensions["openai"].
constexpr std::string_view kKimiProvider = "moonshot";
constexpr std::string_view kKimiModelPrefix = "kimi-k3";
constexpr std::array<std::string_view, 3> kKimiEfforts = {"low", "high", "max"};

constexpr FinishReasonRow kFinishReasons[] = {
    {"stop", FinishReasonV1::Stop},
    {"length", FinishReasonV1::Length},
    {"tool_calls", FinishReasonV1::ToolCalls},
    {"content_filter", FinishReasonV1::ContentFilter},
    {"function_call", FinishReasonV1::FunctionCall},
};

// A content holds either a text or parts. When text() is null, parts() is dereferenced without a
// check. A text is sent as a JSON string, and parts as an array of part objects.
Value encode_content(const contract::MessageContent& content) {
  if (const auto* text = content.text()) return Value(*text);
  json::Array parts;
  parts.reserve(content.parts()->size());
  for (const ContentPart& part : *content.parts()) parts.push_back(encode_chat_content_part(part));
  return Value(std::move(parts));
}

json::Object role_object(std::string_view role) {
  json::Object o;
  o.set("role", Value(role));
  return o;
}

// A mode is sent as its bare name string. A named function is sent as
// {"type":"function","function":{"name":...}}.
Value encode_tool_choice(const contract::ToolChoiceV1& choice) {
  if (const auto* mode = std::get_if<contract::ToolChoiceMode>(&choice.value)) {
    return Value(contract::tool_choice_mode_name(*mode));
  }
  json::Object function;
  function.set("name", Value(std::get<contract::ToolChoiceV1::Function>(choice.value).name));
  json::Object o;
  o.set("type", Value("function"));
  o.set("function", Value(std::move(function)));
  return Value(std::move(o));
}

// A non-negative JSON integer of any size (the reader keeps those that fit
// 64 bits as unsigned integers); anything else leaves the field absent.
std::optional<std::uint64_t> detail_counter(json::Element holder, std::string_view key) {
  return holder.get(key).as_u64();
}

}  // namespace

bool kimi_k3_rules_apply(std::string_view provider, const contract::ChatRequestV1& request) {
  // The match is case-sensitive. For example, "moonshot" with "kimi-k3-preview" applies, while
  // "moonshot" with "Kimi-K3" or "openai" with "kimi-k3-preview" does not.
  return provider == kKimiProvider && request.model.starts_with(kKimiModelPrefix);
}

transport::ProviderResult<void> apply_kimi_k3_rules(std::string_view provider, contract::ChatRequestV1& request) {
  if (!kimi_k3_rules_apply(provider, request)) return {};
  // The temperature is set before the effort check. So a request that then fails has still been
  // changed in place, which is why complete_keeping_body passes only a copy.
  request.temperature = 1.0;
  const Value* extension = request.extensions.find(kOpenAiExtensionKey);
  const Value* effort = extension ? extension->get("reasoning_effort") : nullptr;
  const std::string* text = effort ? effort->as_string() : nullptr;
  // A missing extension, a missing "reasoning_effort", or one that is not a string all pass
  // without a check. Only a string outside low, high and max fails.
  if (text == nullptr) return {};
  for (std::string_view allowed : kKimiEfforts) {
    if (*text == allowed) return {};
  }
  // For example, an effort of "medium" fails with the Kimi K3 prefix followed by "medium".
  return fail(transport::ProviderError::invalid_request(std::string(msg::kKimiK3EffortPrefix) + *text));
}

transport::ProviderResult<json::Value> encode_chat_request(const contract::ChatRequestV1& request) {
  if (Status valid = contract::validate_chat_request(request); !valid.ok()) {
    return fail(transport::ProviderError::invalid_request(std::move(valid.error().message)));
  }

  json::Object body;
  // Keys in the extension object that the typed fields do not cover are passed through. Typed keys
  // set below overwrite keys with the same name; for example, an extension "model" is replaced by
  // request.model. An extension that is not an object is ignored.
  if (const Value* extension = request.extensions.find(kOpenAiExtensionKey); extension && extension->is_object()) {
    body = *extension->as_object();
  }
  body.set("model", Value(request.model));
  json::Array messages;
  messages.reserve(request.messages.size());
  for (const ChatMessageV1& message : request.messages) messages.push_back(encode_chat_message(message));
  body.set("messages", Value(std::move(messages)));
  if (!request.tools.empty()) body.set("tools", Value(encode_chat_tools(request.tools)));
  if (request.tool_choice) body.set("tool_choice", encode_tool_choice(*request.tool_choice));
  if (request.temperature) {
    // JSON cannot hold NaN or infinity, so a temperature that is not finite is written as null
    // instead of a number.
    body.set("temperature", std::isfinite(*request.temperature) ? Value::from_f64(*request.temperature) : Value());
  }
  // The typed max_output_tokens becomes the wire key "max_tokens". It is omitted when unset,
  // because this family does not require it.
  if (request.max_output_tokens) body.set("max_tokens", Value::from_u64(*request.max_output_tokens));
  if (request.seed) body.set("seed", Value::from_i64(*request.seed));
  if (request.stop) {
    json::Array stop;
    stop.reserve(request.stop->size());
    for (const std::string& s : *request.stop) stop.emplace_back(s);
    body.set("stop", Value(std::move(stop)));
  }
  if (request.response_format) body.set("response_format", *request.response_format);
  // A typed reasoning_effort overwrites any value from the extension. The Kimi K3 check reads only
  // the extension's value, not this one.
  if (request.reasoning_effort) body.set("reasoning_effort", Value(*request.reasoning_effort));
  if (request.thinking) {
    json::Object thinking;
    thinking.set("type", Value(request.thinking->enabled ? "enabled" : "disabled"));
    if (request.thinking->budget_tokens) {
      thinking.set("budget_tokens", Value::from_u64(*request.thinking->budget_tokens));
    }
    body.set("thinking", Value(std::move(thinking)));
  }
  return Value(std::move(body));
}

json::Value encode_chat_message(const ChatMessageV1& message) {
  json::Object o = role_object(contract::chat_message_role(message));
  std::visit(
      [&o](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ChatMessageV1::Assistant>) {
          // Content, name and refusal are each optional on an assistant message and are left out
          // when absent. An empty tool-call list writes no "tool_calls" key.
          if (m.content) o.set("content", encode_content(*m.content));
          if (m.name) o.set("name", Value(*m.name));
          if (!m.tool_calls.empty()) {
            json::Array calls;
            calls.reserve(m.tool_calls.size());
            for (const auto& call : m.tool_calls) calls.push_back(encode_chat_tool_call(call));
            o.set("tool_calls", Value(std::move(calls)));
          }
          if (m.refusal) o.set("refusal", Value(*m.refusal));
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Tool>) {
          o.set("content", encode_content(m.content));
          o.set("tool_call_id", Value(m.tool_call_id));
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Function>) {
          o.set("content", encode_content(m.content));
          o.set("name", Value(m.name));
        } else {  // developer, system, user
          // The remaining alternatives all have a required content and an optional name, so one
          // branch serves developer, system and user messages.
          o.set("content", encode_content(m.content));
          if (m.name) o.set("name", Value(*m.name));
        }
      },
      message.value);
  return Value(std::move(o));
}

json::Value encode_chat_content_part(const ContentPart& part) {
  json::Object o;
  std::visit(
      [&o](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ContentPart::Text>) {
          o.set("type", Value("text"));
          o.set("text", Value(p.text));
        } else if constexpr (std::is_same_v<P, ContentPart::ImageUrl>) {
          json::Object image;
          image.set("url", Value(p.image_url));
          // An absent detail is written as null rather than omitted.
          image.set("detail", string_or_null(p.detail));
          o.set("type", Value("image_url"));
          o.set("image_url", Value(std::move(image)));
        } else if constexpr (std::is_same_v<P, ContentPart::InputAudio>) {
          json::Object audio;
          audio.set("data", Value(p.data));
          audio.set("format", Value(p.format));
          o.set("type", Value("input_audio"));
          o.set("input_audio", Value(std::move(audio)));
        } else {
          // Every part that is not text, image or audio takes this branch. All three file fields
          // are always written, as null when absent.
          json::Object file;
          file.set("file_id", string_or_null(p.file_id));
          file.set("file_data", string_or_null(p.file_data));
          file.set("filename", string_or_null(p.filename));
          o.set("type", Value("file"));
          o.set("file", Value(std::move(file)));
        }
      },
      part.value);
  return Value(std::move(o));
}

json::Value encode_chat_tool_call(const contract::ToolCallV1& call) {
  json::Object function;
  function.set("name", Value(call.name));
  function.set("arguments", Value(call.arguments));
  json::Object o;
  o.set("id", Value(call.id));
  o.set("type", Value("function"));
  o.set("function", Value(std::move(function)));
  return Value(std::move(o));
}

json::Array encode_chat_tools(std::span<const contract::ToolDefinitionV1> tools) {
  json::Array out;
  out.reserve(tools.size());
  for (const contract::ToolDefinitionV1& tool : tools) {
    json::Object function;
    function.set("name", Value(tool.name));
    function.set("description", string_or_null(tool.description));
    function.set("parameters", tool.parameters);
    // An unset strict is written as null, not left out.
    function.set("strict", tool.strict ? Value(*tool.strict) : Value());
    json::Object o;
    o.set("type", Value("function"));
    o.set("function", Value(std::move(function)));
    out.emplace_back(std::move(o));
  }
  return out;
}

transport::ProviderResult<contract::ChatResponseV1> decode_chat_response(json::Element body,
                                                                         const metering::ParsedUsage& usage,
                                                                         std::string_view request_model, bool keep_native) {
  // Only the first choice is decoded. If "/choices/0/message" is not an object, the call fails
  // with a Transport error.
  const json::Element message = body.pointer("/choices/0/message");
  if (!message.is_object()) return fail(transport::ProviderError::transport(std::string(msg::kOpenAiNoMessage)));

  contract::ChatResponseV1 response;
  // A content that is null or not a string leaves the output content unset, as it is for a message
  // made only of tool calls.
  if (const auto content = message.get("content").as_string()) {
    response.output.content = contract::MessageContent{std::string(*content)};
  }
  for (json::Element call : message.get("tool_calls").elements()) {
    // A call that read_chat_tool_call rejects is skipped, so the remaining calls keep their order.
    if (auto decoded = read_chat_tool_call(call)) response.output.tool_calls.push_back(std::move(*decoded));
  }
  if (const auto refusal = message.get("refusal").as_string()) response.output.refusal = std::string(*refusal);
  if (const auto reason = string_at(body, "/choices/0/finish_reason")) {
    response.finish_reason = map_chat_finish_reason(*reason);
  }
  response.usage = read_chat_usage(body, usage, metering::UsageCompleteness::final);
  if (const auto id = body.get("id").as_string()) response.id = std::string(*id);
  const auto model = body.get("model").as_string();
  // If the body names no model, the model of the request is used.
  response.model = std::string(model ? *model : request_model);
  // When keep_native is set, a copy of the whole body is kept under extensions["openai"].
  if (keep_native) response.extensions.set(std::string(kOpenAiExtensionKey), body.to_value());
  return response;
}

metering::UsageV2 read_chat_usage(json::Element value, const metering::ParsedUsage& usage,
                                  metering::UsageCompleteness completeness) {
  const json::Element native = value.get("usage");
  const json::Element prompt = native.get("prompt_tokens_details");
  const json::Element completion = native.get("completion_tokens_details");

  // The detail counters as the body states them, 0 included.
  metering::UsageV2 out = buffered_usage(usage);
  out.audio_input_tokens = detail_counter(prompt, "audio_tokens");
  out.audio_output_tokens = detail_counter(completion, "audio_tokens");
  out.reasoning_tokens = detail_counter(completion, "reasoning_tokens");
  out.accepted_prediction_tokens = detail_counter(completion, "accepted_prediction_tokens");
  out.rejected_prediction_tokens = detail_counter(completion, "rejected_prediction_tokens");
  out.completeness = completeness;
  return out;
}

std::optional<contract::ToolCallV1> read_chat_tool_call(json::Element call) {
  const auto id = call.get("id").as_string();
  const auto name = string_at(call, "/function/name");
  // A call without a string id or without a string function name is dropped. Arguments that are
  // missing become an empty string.
  if (!id || !name) return std::nullopt;
  const auto arguments = string_at(call, "/function/arguments");
  return contract::ToolCallV1{
      .id = std::string(*id),
      .name = std::string(*name),
      .arguments = arguments ? std::string(*arguments) : std::string(),
      .extensions = {},
  };
}

bool asks_several_chat_choices(const contract::ChatRequestV1& request) {
  // Reads the "/n" value inside extensions["openai"] through asks_several_answers.
  return asks_several_answers(request, kOpenAiExtensionKey, "/n");
}

contract::FinishReasonV1 map_chat_finish_reason(std::string_view reason) noexcept {
  return lookup_finish_reason(kFinishReasons, reason);
}

// ---------------------------------------------------------------------------
// The family in the shared call sequence

constinit const FamilyCodec kChatCodec{
    .provider_id = {},
    .extension_key = kOpenAiExtensionKey,
    .encode = &encode_chat_request,
    .decode = &decode_chat_response,
    .new_stream_decoder = &new_chat_stream_decoder,
    .asks_several_choices = &asks_several_chat_choices,
    .new_choice_zero_stream_decoder = &new_chat_choice_zero_stream_decoder,
};

}  // namespace korvel::codecs
