#include "korvel/codecs/upstream_error.h"

namespace korvel::codecs {

std::string upstream_stream_error_message(const json::Value& payload, std::string_view fallback) {
  for (std::string_view pointer : {"/error/message", "/error", "/message"}) {
    const json::Value* v = payload.pointer(pointer);
    if (v && v->is_string()) return *v->as_string();
  }
  return std::string(fallback);
}

std::string upstream_stream_error_message(json::Element payload, std::string_view fallback) {
  for (std::string_view pointer : {"/error/message", "/error", "/message"}) {
    if (auto text = payload.pointer(pointer).as_string()) return std::string(*text);
  }
  return std::string(fallback);
}

}  // namespace korvel::codecs
