/*
 * Picks an upstream stream error's message from the first JSON pointer that holds a string.
 */
#include "korvel/codecs/upstream_error.h"

namespace korvel::codecs {

std::string upstream_stream_error_message(json::Element payload, std::string_view fallback) {
  // A pointer that holds a non-string value falls through to the next one.
  for (std::string_view pointer : {"/error/message", "/error", "/message"}) {
    if (auto text = payload.pointer(pointer).as_string()) return std::string(*text);
  }
  return std::string(fallback);
}

}  // namespace korvel::codecs
