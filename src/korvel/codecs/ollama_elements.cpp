/*
 * Converts tool definitions and assistant tool calls into Ollama's function-call arrays.
 * encode_ollama_tools cannot fail and sends a null description when none is given.
 * encode_ollama_tool_calls parses each call's arguments text into a JSON value and stops at the
 * first text that does not parse. It then returns the refusal built by tool_arguments_refusal.
 */
#include "korvel/codecs/ollama_elements.h"

#include <string>

#include "korvel/codecs/codec_support.h"
#include "korvel/json/reader.h"

namespace korvel::codecs {

json::Array encode_ollama_tools(std::span<const contract::ToolDefinitionV1> tools) {
  json::Array out;
  out.reserve(tools.size());
  for (const contract::ToolDefinitionV1& tool : tools) {
    json::Object function;
    function.set("name", json::Value(tool.name));
    function.set("description", tool.description ? json::Value(*tool.description) : json::Value());
    function.set("parameters", tool.parameters);
    json::Object o;
    o.set("type", json::Value("function"));
    o.set("function", json::Value(std::move(function)));
    out.emplace_back(std::move(o));
  }
  return out;
}

transport::ProviderResult<json::Array> encode_ollama_tool_calls(std::span<const contract::ToolCallV1> calls) {
  json::Array out;
  out.reserve(calls.size());
  for (const contract::ToolCallV1& call : calls) {
    auto arguments = json::parse(call.arguments);
    // On failure, calls already converted are dropped along with the whole array.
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

}  // namespace korvel::codecs
