// Element conversions of the Ollama request encoder: tool definitions and the
// tool calls of assistant messages in the history.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <span>

#include "korvel/contract/records.h"
#include "korvel/json/value.h"
#include "korvel/transport/provider_interfaces.h"

namespace korvel::codecs {

// One {"type":"function","function":{"name","description"|null,"parameters"}}
// per definition, in order; the strict flag is not sent to Ollama.
json::Array encode_ollama_tools(std::span<const contract::ToolDefinitionV1> tools);

// One {"function":{"name","arguments"}} per call, in order, the arguments
// being the JSON value read from the call's arguments text (id, extensions
// and a "type" member are not sent). The first call whose text is not one
// JSON document fails the whole conversion (InvalidRequest "tool call <id>
// arguments are not valid JSON: <reader error>").
transport::ProviderResult<json::Array> encode_ollama_tool_calls(std::span<const contract::ToolCallV1> calls);

}  // namespace korvel::codecs
