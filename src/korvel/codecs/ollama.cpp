/*
 * Encodes contract chat requests into Ollama's native chat body and decodes its buffered replies.
 * encode_ollama_request validates first and seeds the body from extensions["ollama"]. It then
 * encodes each message through encode_ollama_message, which flattens content with
 * ollama_content_parts and builds objects with ollama_message_object. Tools follow, then an
 * options object merged from the extension and the request's sampling fields, then a format
 * derived from response_format. decode_ollama_response reads a document element and numbers tool
 * calls by array position for made-up ids. kOllamaCodec at the end joins these functions with the
 * stream decoder factory.
 */
#include "korvel/codecs/ollama.h"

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

// The data of a base64 data URL; any other URL as given.
std::string image_payload(std::string_view url) {
  // The payload is the text after the first ";base64,"; a URL without that split, such as an https
  // link, is sent unchanged.
  const auto split = split_base64_data_url(url);
  return std::string(split ? split->second : url);
}

// "format" from response_format: a json_schema's schema, "json" for
// json_object, anything else as given.
json::Value format_value(const json::Value& response_format) {
  // A missing or non-string "type" falls through, and response_format is sent whole as "format".
  const json::Value* type = response_format.get("type");
  if (type && type->is_string()) {
    if (*type->as_string() == "json_schema") {
      const json::Value* json_schema = response_format.get("json_schema");
      // A json_schema with no nested "schema" is sent whole rather than failing.
      const json::Value* schema = json_schema ? json_schema->get("schema") : nullptr;
      return schema ? *schema : response_format;
    }
    // json_object becomes the bare string "json" rather than an object.
    if (*type->as_string() == "json_object") return json::Value("json");
  }
  return response_format;
}

ProviderResult<json::Value> flattened_message(std::string_view role, const contract::MessageContent& content) {
  // KORVEL_TRY returns the refusal early, so an audio or file part stops the message before any
  // object is built.
  auto flat = KORVEL_TRY(ollama_content_parts(content));
  return ollama_message_object(role, std::move(flat.text), std::move(flat.images));
}

}  // namespace

ProviderResult<OllamaContent> ollama_content_parts(const contract::MessageContent& content) {
  OllamaContent out;
  // Plain-text content is taken as is, with no images.
  if (const auto* text = content.text()) {
    out.text = *text;
    return out;
  }
  // Text parts join with no separator, so parts "a" and "b" give "ab"; image parts keep their
  // order in images.
  for (const auto& part : *content.parts()) {
    if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) {
      out.text += text->text;
    } else if (const auto* image = std::get_if<ContentPart::ImageUrl>(&part.value)) {
      out.images.push_back(image_payload(image->image_url));
    } else {
      // The first part of another kind refuses the whole content, dropping text and images
      // gathered so far.
      return fail(refuse(msg::kOllamaAudioFile));
    }
  }
  return out;
}

json::Value ollama_message_object(std::string_view role, std::string text, std::vector<std::string> images) {
  json::Object o{{"content", json::Value(std::move(text))}, {"role", json::Value(role)}};
  // An empty image list leaves "images" out instead of writing [].
  if (!images.empty()) {
    json::Array list;
    list.reserve(images.size());
    for (auto& image : images) list.emplace_back(std::move(image));
    o.set("images", json::Value(std::move(list)));
  }
  return o;
}

ProviderResult<json::Value> encode_ollama_message(const ChatMessageV1& message) {
  // Dispatch follows the variant's alternative order: indexes 0 and 1 both go as system, 2 as
  // user, 3 as assistant and 4 as tool; any later alternative is refused.
  switch (message.value.index()) {
    case 0: return flattened_message("system", std::get<0>(message.value).content);
    case 1: return flattened_message("system", std::get<1>(message.value).content);
    case 2: return flattened_message("user", std::get<2>(message.value).content);
    case 3: {
      const auto& assistant = std::get<3>(message.value);
      OllamaContent flat;
      // An assistant with no content starts from empty text, so a turn made only of tool calls
      // still sends content "".
      if (assistant.content) flat = KORVEL_TRY(ollama_content_parts(*assistant.content));
      // The refusal is appended after any content text with no separator.
      if (assistant.refusal) flat.text += *assistant.refusal;
      json::Value o = ollama_message_object("assistant", std::move(flat.text), std::move(flat.images));
      if (!assistant.tool_calls.empty()) {
        // A call whose arguments text does not parse fails the whole message through KORVEL_TRY.
        o.as_object()->set("tool_calls", json::Value(KORVEL_TRY(encode_ollama_tool_calls(assistant.tool_calls))));
      }
      return o;
    }
    case 4: return flattened_message("tool", std::get<4>(message.value).content);
    default: return fail(refuse(msg::kOllamaFunctionRole));
  }
}

json::Array encode_ollama_tools(std::span<const contract::ToolDefinitionV1> tools) {
  json::Array out;
  out.reserve(tools.size());
  for (const contract::ToolDefinitionV1& tool : tools) {
    json::Object function;
    function.set("name", json::Value(tool.name));
    function.set("description", string_or_null(tool.description));
    function.set("parameters", tool.parameters);
    json::Object o;
    o.set("type", json::Value("function"));
    o.set("function", json::Value(std::move(function)));
    out.emplace_back(std::move(o));
  }
  return out;
}

ProviderResult<json::Array> encode_ollama_tool_calls(std::span<const contract::ToolCallV1> calls) {
  json::Array out;
  out.reserve(calls.size());
  for (const contract::ToolCallV1& call : calls) {
    auto arguments = json::parse(call.arguments);
    if (!arguments.ok()) return fail(tool_arguments_refusal(call, arguments.error()));
    json::Object function;
    function.set("name", json::Value(call.name));
    function.set("arguments", std::move(arguments).value());
    json::Object o;
    o.set("function", json::Value(std::move(function)));
    out.emplace_back(std::move(o));
  }
  return out;
}

ProviderResult<json::Value> encode_ollama_request(const contract::ChatRequestV1& request) {
  // Validation runs before anything is built; only its message is kept, wrapped as InvalidRequest.
  if (auto valid = contract::validate_chat_request(request); !valid.ok()) {
    return fail(ProviderError::invalid_request(std::move(valid).error().message));
  }

  json::Object body;
  if (const json::Value* ext = request.extensions.find(kOllamaExtensionKey); ext && ext->is_object()) {
    // Keys of the extension pass through unchanged, but model, messages and, when set, tools and
    // format overwrite any of the same name.
    body = *ext->as_object();
  }
  body.set("model", json::Value(request.model));

  json::Array messages;
  messages.reserve(request.messages.size());
  // Messages encode in order and the first failure returns at once, so no partial body is
  // returned.
  for (const auto& message : request.messages) messages.push_back(KORVEL_TRY(encode_ollama_message(message)));
  body.set("messages", json::Value(std::move(messages)));

  if (!request.tools.empty()) body.set("tools", json::Value(encode_ollama_tools(request.tools)));

  json::Object options;
  // An "options" from the extension is taken out and merged; a non-object one is dropped. Request
  // fields set after it win, so an extension temperature of 0.2 with a request temperature of 0.7
  // sends 0.7.
  if (json::Value* given = body.find("options")) {
    if (given->is_object()) options = std::move(*given->as_object());
    body.remove("options");
  }
  if (request.temperature) options.set("temperature", json::Value::from_f64(*request.temperature));
  if (request.max_output_tokens) options.set("num_predict", json::Value::from_u64(*request.max_output_tokens));
  if (request.stop) {
    json::Array stop;
    stop.reserve(request.stop->size());
    for (const auto& s : *request.stop) stop.emplace_back(s);
    options.set("stop", json::Value(std::move(stop)));
  }
  // options was already removed from the body, so an empty merge sends no "options" at all.
  if (!options.empty()) body.set("options", json::Value(std::move(options)));

  if (request.response_format) body.set("format", format_value(*request.response_format));
  return json::Value(std::move(body));
}

// --- buffered response -----------------------------------------------------

namespace {

// Only "stop" and "length" are listed; any other done_reason goes to lookup_finish_reason's
// fallback for unmatched text.
constexpr FinishReasonRow kFinishReasons[] = {
    {"stop", contract::FinishReasonV1::Stop},
    {"length", contract::FinishReasonV1::Length},
};

}  // namespace

contract::FinishReasonV1 map_ollama_finish_reason(std::string_view reason) noexcept {
  return lookup_finish_reason(kFinishReasons, reason);
}

std::optional<contract::ToolCallV1> read_ollama_tool_call(json::Element call, std::size_t position) {
  const json::Element function = call.get("function");
  // A call without a "function" object or a string name is skipped, not treated as an error.
  if (!function.is_object()) return std::nullopt;
  const std::optional<std::string_view> name = function.get("name").as_string();
  if (!name) return std::nullopt;
  const std::optional<std::string_view> id = call.get("id").as_string();
  const json::Element arguments = function.get("arguments");
  // At position 2 a call without a string id becomes ollama_call_2. Arguments are written back as
  // compact JSON text from the element, and a missing member gives the text null.
  return contract::ToolCallV1{
      .id = id ? std::string(*id) : std::string(kOllamaCallIdPrefix) + std::to_string(position),
      .name = std::string(*name),
      .arguments = arguments ? json::to_json(arguments) : std::string("null"),
      .extensions = {},
  };
}

ProviderResult<contract::ChatResponseV1> decode_ollama_response(json::Element body, const metering::ParsedUsage& usage,
                                                                std::string_view request_model, bool keep_native) {
  const json::Element message = body.get("message");
  if (!message.is_object()) {
    return fail(ProviderError::transport(std::string(msg::kOllamaNoMessage)));
  }

  contract::ChatResponseV1 response;
  std::size_t position = 0;
  // position advances for every element, readable or not, so made-up ids match the native array
  // index.
  for (const json::Element element : message.get("tool_calls").elements()) {
    if (auto call = read_ollama_tool_call(element, position)) response.output.tool_calls.push_back(std::move(*call));
    ++position;
  }
  // created_at serves as the response id; when it is absent the id keeps its default.
  if (const auto created = body.get("created_at").as_string()) response.id = std::string(*created);
  // When the body names no model, the request's model is used.
  response.model = body.get("model").as_string().value_or(request_model);
  // Empty content leaves output.content unset rather than holding "".
  if (const auto content = message.get("content").as_string(); content && !content->empty()) {
    response.output.content = contract::MessageContent{std::string(*content)};
  }
  // Without done_reason the finish reason keeps its default.
  if (const auto done = body.get("done_reason").as_string()) {
    response.finish_reason = map_ollama_finish_reason(*done);
  }
  response.usage = buffered_usage(usage);
  // to_value makes an owning copy, so the kept body outlives the document it was read from.
  if (keep_native) response.extensions.set(std::string(kOllamaExtensionKey), body.to_value());
  return response;
}

// ---------------------------------------------------------------------------
// The family in the shared call sequence

constinit const FamilyCodec kOllamaCodec{
    .provider_id = kOllamaProviderId,
    .extension_key = kOllamaExtensionKey,
    .encode = &encode_ollama_request,
    .decode = &decode_ollama_response,
    .new_stream_decoder = &new_ollama_stream_decoder,
};

}  // namespace korvel::codecs
