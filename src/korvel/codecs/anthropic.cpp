/*
 * Turns a chat request into an Anthropic request body and turns a buffered Anthropic response back
 * into a chat response. encode_anthropic_request validates the request first. It then starts from
 * the request's Anthropic extension object, sends developer and system messages to a "system"
 * block list and the other roles to "messages", and overwrites or removes the keys it derives.
 * Cache hints in the extension's "system" and "tools" arrays are copied onto the generated blocks,
 * by position or by tool name. decode_anthropic_response joins text and thinking blocks, collects
 * tool_use blocks as tool calls and maps stop_reason. kAnthropicCodec binds the encoder, the
 * decoder and the stream decoder for the shared call sequence.
 */
#include "korvel/codecs/anthropic.h"

#include <array>
#include <string>
#include <variant>

#include "korvel/codecs/codec_support.h"
#include "korvel/codecs/messages.h"
#include "korvel/contract/validate.h"
#include "korvel/json/document.h"
#include "korvel/json/reader.h"

namespace korvel::codecs {

using contract::ChatMessageV1;
using contract::ContentPart;
using transport::ProviderError;
using transport::ProviderResult;

namespace {

json::Value text_block(std::string_view text) {
  return json::Object{{"text", json::Value(text)}, {"type", json::Value("text")}};
}

// nullopt for a data URL without ";base64,".
std::optional<json::Value> image_block(std::string_view url) {
  json::Object source;
  // A data URL is split into media type (first) and base64 payload (second). Any other URL is sent
  // as a "url" source unchanged.
  if (url.starts_with(kDataUrlPrefix)) {
    auto split = split_base64_data_url(url.substr(kDataUrlPrefix.size()));
    if (!split) return std::nullopt;
    source = json::Object{{"data", json::Value(split->second)},
                          {"media_type", json::Value(split->first)},
                          {"type", json::Value("base64")}};
  } else {
    source = json::Object{{"type", json::Value("url")}, {"url", json::Value(url)}};
  }
  return json::Value(json::Object{{"source", json::Value(std::move(source))}, {"type", json::Value("image")}});
}

// Plain text is returned as is. Parts must all be text, or anthropic_system_text refuses, and they
// are joined with newlines: parts "a" and "b" give "a\nb".
ProviderResult<std::string> system_message_text(const contract::MessageContent& content) {
  if (const auto* text = content.text()) return *text;
  auto texts = KORVEL_TRY(anthropic_system_text(*content.parts()));
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) joined.push_back('\n');
    joined += texts[i];
  }
  return joined;
}

json::Value user_message(json::Array content) {
  return json::Object{{"content", json::Value(std::move(content))}, {"role", json::Value("user")}};
}

ProviderResult<json::Value> assistant_message(const ChatMessageV1::Assistant& message) {
  json::Array blocks;
  // Block order is content first, then the refusal as a text block, then one tool_use block per
  // call.
  if (message.content) blocks = KORVEL_TRY(anthropic_content_blocks(*message.content));
  if (message.refusal) blocks.push_back(text_block(*message.refusal));
  for (const auto& call : message.tool_calls) {
    // Anthropic takes tool input as a JSON value, so the argument string is parsed. Malformed
    // arguments fail the whole encode.
    auto input = json::parse(call.arguments);
    if (!input.ok()) return fail(tool_arguments_refusal(call, input.error()));
    blocks.push_back(json::Object{{"id", json::Value(call.id)},
                                  {"input", std::move(input).value()},
                                  {"name", json::Value(call.name)},
                                  {"type", json::Value("tool_use")}});
  }
  return json::Value(json::Object{{"content", json::Value(std::move(blocks))}, {"role", json::Value("assistant")}});
}

// A tool result travels as a user message holding one tool_result block, linked to its call by
// tool_call_id.
ProviderResult<json::Value> tool_result_message(const ChatMessageV1::Tool& message) {
  auto content = KORVEL_TRY(anthropic_content_blocks(message.content));
  json::Array blocks;
  blocks.push_back(json::Object{{"content", json::Value(std::move(content))},
                                {"tool_use_id", json::Value(message.tool_call_id)},
                                {"type", json::Value("tool_result")}});
  return user_message(std::move(blocks));
}

// Element i of the extension's "system" array hints block i.
void attach_system_hints(json::Array& blocks, const json::Array* hints) {
  if (!hints) return;
  // Hints pair with blocks by position, and pairs beyond the shorter array are ignored. A hint
  // element without cache_control leaves its block untouched.
  for (std::size_t i = 0; i < blocks.size() && i < hints->size(); ++i) {
    const json::Value* hint = (*hints)[i].get("cache_control");
    if (hint) blocks[i].as_object()->set("cache_control", *hint);
  }
}

// A tool takes the hint of the first element naming it that has one.
void attach_tool_hints(json::Array& tools, std::span<const contract::ToolDefinitionV1> definitions,
                       const json::Array* hints) {
  if (!hints) return;
  // tools[i] matches definitions[i] because encode_anthropic_tools emits one entry per definition,
  // in order. Hint elements lacking cache_control or a string name are skipped.
  for (std::size_t i = 0; i < tools.size(); ++i) {
    for (const auto& element : *hints) {
      const json::Value* name = element.get("name");
      const json::Value* hint = element.get("cache_control");
      if (!hint || !name || !name->is_string() || *name->as_string() != definitions[i].name) continue;
      tools[i].as_object()->set("cache_control", *hint);
      break;
    }
  }
}

json::Value tool_choice_value(const contract::ToolChoiceV1& choice) {
  if (const auto* named = std::get_if<contract::ToolChoiceV1::Function>(&choice.value)) {
    return json::Object{{"name", json::Value(named->name)}, {"type", json::Value("tool")}};
  }
  // Only modes reach this point. Required becomes "any" and every other mode becomes "auto"; the
  // caller handles None before calling.
  const auto mode = std::get<contract::ToolChoiceMode>(choice.value);
  return json::Object{{"type", json::Value(mode == contract::ToolChoiceMode::Required ? "any" : "auto")}};
}

json::Array string_array(const std::vector<std::string>& strings) {
  json::Array out;
  out.reserve(strings.size());
  for (const auto& s : strings) out.emplace_back(s);
  return out;
}

}  // namespace

// Only text and image_url parts are encoded. Any other part kind fails the encode with the
// kAnthropicAudioFile refusal.
ProviderResult<json::Array> encode_anthropic_content_parts(std::span<const ContentPart> parts) {
  json::Array blocks;
  blocks.reserve(parts.size());
  for (const auto& part : parts) {
    if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) {
      blocks.push_back(text_block(text->text));
    } else if (const auto* image = std::get_if<ContentPart::ImageUrl>(&part.value)) {
      std::optional<json::Value> block = image_block(image->image_url);
      if (!block) return fail(refuse(msg::kInvalidBase64DataUrl));
      blocks.push_back(std::move(*block));
    } else {
      return fail(refuse(msg::kAnthropicAudioFile));
    }
  }
  return blocks;
}

ProviderResult<json::Array> anthropic_content_blocks(const contract::MessageContent& content) {
  if (const auto* text = content.text()) {
    json::Array blocks;
    blocks.push_back(text_block(*text));
    return blocks;
  }
  return encode_anthropic_content_parts(*content.parts());
}

// The views point into `parts` and stay valid only while those parts live unchanged.
ProviderResult<std::vector<std::string_view>> anthropic_system_text(std::span<const ContentPart> parts) {
  std::vector<std::string_view> texts;
  texts.reserve(parts.size());
  for (const auto& part : parts) {
    const auto* text = std::get_if<ContentPart::Text>(&part.value);
    if (!text) return fail(refuse(msg::kAnthropicSystemTextOnly));
    texts.push_back(text->text);
  }
  return texts;
}

json::Array encode_anthropic_tools(std::span<const contract::ToolDefinitionV1> tools) {
  json::Array out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    // A missing description is sent as JSON null. The parameters schema is copied as the
    // input_schema.
    out.push_back(json::Object{{"description", tool.description ? json::Value(*tool.description) : json::Value()},
                               {"input_schema", tool.parameters},
                               {"name", json::Value(tool.name)}});
  }
  return out;
}

ProviderResult<json::Value> encode_anthropic_request(const contract::ChatRequestV1& request) {
  // Validation runs before anything is built; its message becomes an invalid_request error.
  if (auto valid = contract::validate_chat_request(request); !valid.ok()) {
    return fail(ProviderError::invalid_request(std::move(valid).error().message));
  }

  json::Object body;
  // The extension object is the starting body, so provider fields the contract lacks pass through.
  // Keys set below override it.
  if (const json::Value* ext = request.extensions.find(kAnthropicExtensionKey); ext && ext->is_object()) {
    body = *ext->as_object();
  }
  // Read before any key of the body is replaced.
  std::optional<json::Array> system_hints;
  std::optional<json::Array> tool_hints;
  // The hint arrays are copied because the body's "system" and "tools" entries may be replaced
  // below.
  if (const json::Value* v = body.find("system"); v && v->is_array()) system_hints = *v->as_array();
  if (const json::Value* v = body.find("tools"); v && v->is_array()) tool_hints = *v->as_array();

  json::Array system_blocks;
  json::Array messages;
  messages.reserve(request.messages.size());
  for (const auto& message : request.messages) {
    // Index 2 is user, 3 is assistant and 4 is tool; any other alternative is refused. Each
    // developer or system message becomes its own system block, in order.
    switch (message.value.index()) {
      case 0:    // developer
      case 1: {  // system
        const auto& content = message.value.index() == 0 ? std::get<0>(message.value).content
                                                         : std::get<1>(message.value).content;
        // KORVEL_TRY returns the refusal from this function at once, leaving the body unfinished.
        system_blocks.push_back(text_block(KORVEL_TRY(system_message_text(content))));
        break;
      }
      case 2:
        messages.push_back(user_message(KORVEL_TRY(anthropic_content_blocks(std::get<2>(message.value).content))));
        break;
      case 3: messages.push_back(KORVEL_TRY(assistant_message(std::get<3>(message.value)))); break;
      case 4: messages.push_back(KORVEL_TRY(tool_result_message(std::get<4>(message.value)))); break;
      default: return fail(refuse(msg::kAnthropicFunctionRole));
    }
  }

  // The model and messages always replace whatever the extension supplied.
  body.set("model", json::Value(request.model));
  body.set("messages", json::Value(std::move(messages)));
  // With no system messages, a "system" value from the extension stays in the body unchanged.
  if (!system_blocks.empty()) {
    attach_system_hints(system_blocks, system_hints ? &*system_hints : nullptr);
    body.set("system", json::Value(std::move(system_blocks)));
  }
  // A max_output_tokens value is required even when the extension carries max_tokens; the refusal
  // comes after messages are built.
  if (!request.max_output_tokens) return fail(refuse(msg::kAnthropicMaxTokens));
  body.set("max_tokens", json::Value::from_u64(*request.max_output_tokens));
  // Temperature and stop are optional; when absent, any extension value for these keys is kept.
  if (request.temperature) body.set("temperature", json::Value::from_f64(*request.temperature));
  if (request.stop) body.set("stop_sequences", json::Value(string_array(*request.stop)));
  if (!request.tools.empty()) {
    json::Array tools = encode_anthropic_tools(request.tools);
    attach_tool_hints(tools, request.tools, tool_hints ? &*tool_hints : nullptr);
    body.set("tools", json::Value(std::move(tools)));
  }
  if (request.tool_choice) {
    const auto* mode = std::get_if<contract::ToolChoiceMode>(&request.tool_choice->value);
    // Mode None removes "tools", including tools supplied by the extension, and sends no
    // tool_choice.
    if (mode && *mode == contract::ToolChoiceMode::None) {
      body.remove("tools");
    } else {
      body.set("tool_choice", tool_choice_value(*request.tool_choice));
    }
  }
  if (request.thinking) {
    // Enabled thinking becomes a type "enabled" object, with budget_tokens only when given.
    // Disabled thinking removes any extension value, and absent thinking leaves it alone.
    if (request.thinking->enabled) {
      json::Object thinking{{"type", json::Value("enabled")}};
      if (request.thinking->budget_tokens) {
        thinking.set("budget_tokens", json::Value::from_u64(*request.thinking->budget_tokens));
      }
      body.set("thinking", json::Value(std::move(thinking)));
    } else {
      body.remove("thinking");
    }
  }
  return json::Value(std::move(body));
}

// --- buffered response -----------------------------------------------------

namespace {

// Several Anthropic stop reasons collapse into one contract reason: end_turn, pause_turn and
// stop_sequence all map to Stop.
constexpr FinishReasonRow kFinishReasons[] = {
    {"end_turn", contract::FinishReasonV1::Stop},
    {"pause_turn", contract::FinishReasonV1::Stop},
    {"stop_sequence", contract::FinishReasonV1::Stop},
    {"max_tokens", contract::FinishReasonV1::Length},
    {"model_context_window_exceeded", contract::FinishReasonV1::Length},
    {"tool_use", contract::FinishReasonV1::ToolCalls},
};

// A missing or non-string field reads as an empty view.
std::string_view string_or_empty(json::Element v) noexcept { return v.as_string().value_or(std::string_view()); }

}  // namespace

contract::FinishReasonV1 map_anthropic_finish_reason(std::string_view reason) noexcept {
  return lookup_finish_reason(kFinishReasons, reason);
}

ProviderResult<contract::ChatResponseV1> decode_anthropic_response(json::Element body, const metering::ParsedUsage& usage,
                                                                   std::string_view request_model, bool keep_native) {
  const json::Element content = body.get("content");
  // A body without a content array is treated as a transport failure, not a refusal.
  if (!content.is_array()) {
    return fail(ProviderError::transport(std::string(msg::kAnthropicNoContent)));
  }

  std::string text;
  std::string reasoning;
  contract::ChatResponseV1 response;
  // Blocks without a string type, or with an unlisted type, are skipped. Text blocks are joined
  // with no separator, so "Hel" and "lo" give "Hello". Thinking blocks gather into reasoning.
  for (const json::Element block : content.elements()) {
    const std::optional<std::string_view> kind = block.get("type").as_string();
    if (!kind) continue;
    if (*kind == "text") {
      text += string_or_empty(block.get("text"));
    } else if (*kind == "thinking") {
      reasoning += string_or_empty(block.get("thinking"));
    } else if (*kind == "tool_use") {
      const json::Element input = block.get("input");
      response.output.tool_calls.push_back(contract::ToolCallV1{
          .id = std::string(string_or_empty(block.get("id"))),
          .name = std::string(string_or_empty(block.get("name"))),
          .arguments = input ? json::to_json(input) : std::string("null"),
          .extensions = {},
      });
    }
  }

  if (const auto id = body.get("id").as_string()) response.id = *id;
  const auto model = body.get("model").as_string();
  // The response falls back to the requested model when the body names none.
  response.model = model ? *model : request_model;
  // Content is set only for non-empty text, so a tool-only reply carries no content.
  if (!text.empty()) response.output.content = contract::MessageContent{std::move(text)};
  // Without a string stop_reason, finish_reason keeps its default.
  if (const auto stop = body.get("stop_reason").as_string()) {
    response.finish_reason = map_anthropic_finish_reason(*stop);
  }
  response.usage = buffered_usage(usage);
  // keep_native stores the whole body under the extension key. Joined thinking text goes under
  // "reasoning".
  if (keep_native) response.extensions.set(std::string(kAnthropicExtensionKey), body.to_value());
  if (!reasoning.empty()) response.extensions.set("reasoning", json::Value(std::move(reasoning)));
  return response;
}

// ---------------------------------------------------------------------------
// The family in the shared call sequence

constinit const FamilyCodec kAnthropicCodec{
    .provider_id = kAnthropicProviderId,
    .extension_key = kAnthropicExtensionKey,
    .encode = &encode_anthropic_request,
    .decode = &decode_anthropic_response,
    .new_stream_decoder = &new_anthropic_stream_decoder,
};

}  // namespace korvel::codecs
