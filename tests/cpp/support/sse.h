// Framing recorded payloads (one JSON document per line) as the SSE events
// a provider sends them in.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include "korvel/json/reader.h"

namespace korvel::test {

struct SseFraming {
  // An "event: <type>" line before each data line, the type taken from the
  // payload's top-level string "type" (Anthropic, Cohere, Responses).
  bool event_lines = false;
  // With event_lines: the event name of a payload without a "type"; empty
  // gives such a payload no event line.
  std::string_view untyped_event = {};
  // End with "data: [DONE]" (Chat Completions).
  bool done = false;
};

inline std::string frame_sse(std::string_view payload_lines, const SseFraming& framing) {
  std::string out;
  std::istringstream in{std::string(payload_lines)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (framing.event_lines) {
      auto v = json::parse(line);
      if (v.ok() && v->get("type") && v->get("type")->is_string()) {
        out += "event: " + *v->get("type")->as_string() + "\n";
      } else if (!framing.untyped_event.empty()) {
        out += "event: " + std::string(framing.untyped_event) + "\n";
      }
    }
    out += "data: " + line + "\n\n";
  }
  if (framing.done) out += "data: [DONE]\n\n";
  return out;
}

}  // namespace korvel::test
