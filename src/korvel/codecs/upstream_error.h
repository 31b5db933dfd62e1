// The message of an error that an upstream reports inside a 2xx stream (an
// Anthropic "error" event, an Ollama {"error": ...} line).
//
// Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

#include "korvel/json/document.h"

namespace korvel::codecs {

// "/error/message" when a string, else "error" when a string, else the
// top-level "message" when a string, else `fallback`.
std::string upstream_stream_error_message(json::Element payload, std::string_view fallback);

}  // namespace korvel::codecs
